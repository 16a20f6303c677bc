#pragma once
// Which folders are packages: folders that the file manager shows and opens as one document (an
// app, a plug-in, a document with its attachments). One rule serves every place that must tell a
// package from an ordinary folder, so that they never disagree.
#include <string_view>

namespace corvane::Packages {

// Whether a folder of this name is a package, judged by its extension without regard to case.
bool hasPackageExtension(std::string_view name);

}  // namespace corvane::Packages
