/*
 * Checks the text form of a pairing link in both directions: url() writes the fields in a fixed
 * order, and fromURL() reads them back or gives nothing. The tests start from one sample link,
 * compare its exact text, send awkward names through both calls, and then read links put together
 * by hand. Reading is lenient about order, padding and extra keys, but strict about scheme, host,
 * version, key and token lengths, escapes and UTF-8. The refusal cases cut the sample's text at
 * its keys, so they depend on the order that url() writes.
 */
#include <gtest/gtest.h>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/PairLink.h"

namespace corvane {
namespace {

// The bytes are chosen for their Base64: 0xFB repeated gives "-_v7" and 0x3E repeated gives
// "Pj4-". Both contain characters that differ between the URL alphabet and the standard one, where
// they read "+/v7" and "Pj4+".
PairLink sample() {
    PairLink link;
    link.computerKey = Bytes(32, 0xFB);
    link.token = Bytes(16, 0x3E);
    link.name = "Studio";
    link.addresses = {"192.168.1.20:47317", "10.0.0.5:47317"};
    link.bluetooth = true;
    return link;
}

// The link with one query value replaced.
std::string withQuery(const std::string& key, const std::string& value) {
    std::string url = sample().url();
    std::size_t start = url.find("&" + key + "=");
    // The first parameter follows "?" and not "&", which is the case for "v". The key has to be
    // one that url() writes, since the position found here is used without a further check.
    if (start == std::string::npos) start = url.find("?" + key + "=");
    start += key.size() + 2;
    std::size_t end = url.find('&', start);
    // The last parameter has no "&" after it, so nothing is added behind its new value.
    return url.substr(0, start) + value + (end == std::string::npos ? "" : url.substr(end));
}

TEST(PairLink, TextHasFixedOrderAndUnescapedWireValues) {
    PairLink link = sample();
    EXPECT_EQ(link.url(), "corvaneconsole://pair?v=1&k=" + base64URL(link.computerKey) + "&t=" +
                              base64URL(link.token) + "&n=Studio&a=192.168.1.20:47317,10.0.0.5:47317&b=1");
    link.addresses.clear();
    link.bluetooth = false;
    // Empty addresses and a false flag keep their keys, so the shape of the text does not depend
    // on the values.
    EXPECT_EQ(link.url().substr(link.url().find("&n=")), "&n=Studio&a=&b=0");
}

TEST(PairLink, RoundTripsAwkwardNames) {
    for (const char* name : {"", "Anna's MacBook Pro", "Tom & Jerry", "a=b", "1+1", "#1 / 2?", "100%", "Zoë's Mac 💻",
                             "Ярослав", "%20 %zz", "semi;colon,comma"}) {
        PairLink link = sample();
        link.name = name;
        std::string url = link.url();
        EXPECT_EQ(url.find(' '), std::string::npos) << name;
        // A refused link comes back as an empty optional, which is unequal to any link, so this
        // catches refusal as well as a changed field.
        EXPECT_EQ(PairLink::fromURL(url), link) << name << " -> " << url;
    }
    PairLink none = sample();
    none.addresses.clear();
    EXPECT_EQ(PairLink::fromURL(none.url()), none);
}

TEST(PairLink, ReadsLinksWrittenByOthers) {
    // 32 bytes make 43 Base64 characters without padding, so the single "=" added to k below
    // completes the padded form.
    std::string k = base64URL(Bytes(32, 0xFB)), t = base64URL(Bytes(16, 0x3E));
    // A raw "+" is a plus, not a space; repeated keys take the later value; unknown keys and a
    // fragment are ignored; empty address pieces are dropped; anything but "1" is no Bluetooth.
    auto link = PairLink::fromURL("corvaneconsole://pair?v=1&k=" + k + "&t=" + t +
                                  "&n=old&x=y&n=A+B%20C&a=,1.2.3.4:5,,&b=true#frag");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->name, "A+B C");
    EXPECT_EQ(link->addresses, std::vector<std::string>{"1.2.3.4:5"});
    EXPECT_FALSE(link->bluetooth);

    // Missing "n", "a" and "b" read as empty, empty and false; padded or standard Base64 is fine.
    link = PairLink::fromURL("corvaneconsole://pair?t=" + base64Encode(Bytes(16, 0x3E)) + "&k=" + k + "=&v=1");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->computerKey, Bytes(32, 0xFB));
    EXPECT_TRUE(link->name.empty());
    EXPECT_TRUE(link->addresses.empty());
    EXPECT_FALSE(link->bluetooth);
}

TEST(PairLink, RefusesMalformedLinks) {
    std::string url = sample().url();
    // The query keeps its "?", so it can be put straight behind another scheme or host.
    std::string query = url.substr(url.find('?'));
    const std::string refused[] = {
        withQuery("v", "2"),
        withQuery("v", ""),
        withQuery("k", base64URL(Bytes(31, 1))),
        withQuery("k", base64URL(Bytes(33, 1))),
        withQuery("k", "not base64"),
        withQuery("t", base64URL(Bytes(17, 1))),
        withQuery("t", base64URL(Bytes(15, 1))),
        withQuery("n", "%zz"),          // broken escape
        withQuery("n", "%C3"),          // not UTF-8 once decoded
        "corvaneconsole://pairs" + query,
        "corvaneconsole://PAIR" + query,
        "CORVANECONSOLE://pair" + query,
        "corvaneconsol://pair" + query,
        "https://pair" + query,
        "corvaneconsole:pair" + query,  // no host at all
        "corvaneconsole://pair",
        "corvaneconsole://pair" + query.substr(0, query.find("&k=")) + query.substr(query.find("&t=")),
        "corvaneconsole://pair" + query.substr(0, query.find("&t=")) + query.substr(query.find("&n=")),
        "corvaneconsole://pair?" + query.substr(query.find("k=")),
        url + " ",
        "",
        "://pair" + query,
    };
    for (const std::string& text : refused) EXPECT_FALSE(PairLink::fromURL(text).has_value()) << text;
}

}  // namespace
}  // namespace corvane
