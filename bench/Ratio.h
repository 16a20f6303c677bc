#pragma once
// The one line per measured ratio that scripts/bench collects from every benchmark:
//
//     ratio: <benchmark>/<case> <value> <lower|higher> is better (<what is divided by what>)
//
// Each benchmark measures its baseline in the same run, so the ratio holds across machines and
// loads where the absolute times do not; a ratio moving the wrong way is a regression.
#include <cstdio>
#include <string>

namespace corvane::bench {

enum class Better { lower, higher };

inline void printRatio(const std::string& name, double ratio, Better better, const std::string& meaning) {
    std::printf("ratio: %s %.3f %s is better (%s)\n", name.c_str(), ratio, better == Better::lower ? "lower" : "higher",
                meaning.c_str());
    std::fflush(stdout);
}

}  // namespace corvane::bench
