#pragma once
// The general pasteboard: what Copy and Paste share between apps. The stand-in holds plain text,
// or other content (an image) that has no text, in memory. The program uses it on the main queue;
// tests may set and read it from anywhere.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

class Pasteboard {
public:
    static Pasteboard& general();

    void clearContents();
    // Puts the text on the pasteboard as plain text, beside whatever it already holds.
    void setString(std::string text);
    // The plain text on the pasteboard, when it holds some.
    std::optional<std::string> string() const;

    // Data of other types. Declaring types clears the pasteboard's contents and says which types
    // follow; data is then set per declared type (data of an undeclared type is refused).
    enum class Type { png, tiff };
    void declareTypes(const std::vector<Type>& types);
    bool setData(std::string bytes, Type type);
    std::optional<std::string> data(Type type) const;
    std::vector<Type> types() const;

    // Stand-in: content without text, as an image copied in another app.
    void setImageWithoutText();
    // How many times the contents were cleared, so tests can tell "left alone" from "rewritten".
    int changeCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::vector<Type> declared_;
    std::map<Type, std::string> data_;
    int changes_ = 0;
};

}  // namespace corvane::platform
