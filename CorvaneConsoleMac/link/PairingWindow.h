#pragma once
// The one pairing window the server may have open: the one-time token and code that the
// pairing link and the typed code carry, and what this window has seen so far.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneConsoleMac/link/ServerUI.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Conn;

struct PairingWindow {
    Bytes token;         // 16 random bytes, carried by the pairing link
    std::string code;    // 6 characters of `codeAlphabet`, upper case
    TimePoint opened;
    // The static key of the first phone that passed the code, token or nearby check; after
    // that only this key may use the window.
    std::optional<Bytes> boundKey;
    // The connection that waits in this window for its reveal or for the user's answer.
    std::weak_ptr<Conn> pending;
    int wrongCodes = 0;
    int keyRequests = 0;
    // The approval this window put on screen, so that the end of its phone's connection takes
    // down that approval and never another feature's.
    std::optional<ApprovalID> approval;

    // Digits 2 to 9 and the capital letters without I, L and O.
    static constexpr std::string_view codeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
    // The first frame of a connection that asks for the Mac's key in the clear.
    static constexpr std::string_view keyRequestMarker = "CorvaneConsole/key?1";
    static constexpr int maxKeyRequests = 20;
    static constexpr int maxWrongCodes = 3;
    // Per rate key: a key request is refused when this many lie in the last `keyAskSpan` seconds.
    static constexpr std::size_t maxKeyAsks = 30;
    static constexpr double keyAskSpan = 60;
    static constexpr std::size_t typedCodeChars = 20;
    static constexpr std::size_t nameChars = 200;

    // 6 characters drawn uniformly from `codeAlphabet` with the system's secure random source.
    static std::string newCode();
    // Upper case, without white space and "-"; nothing else changes.
    static std::string normalisedCode(std::string_view typed);
};

}  // namespace corvane
