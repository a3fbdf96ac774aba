#pragma once
// Names as OneDrive stores them and as the user sees them. OneDrive refuses some characters
// and forms in names (control characters, " * / : < > ? \ |, a leading "~" or space, a
// trailing "." or space, the names "." and ".."), so they are stored as look-alike characters
// (full-width forms, the control pictures U+2400-U+2421) and shown as their own characters
// again. A look-alike that the user typed is quoted with U+201B so that it reads back as it was.
#include <string>
#include <string_view>

namespace quillon::engine::cloud::onedrive {

// The stored form of a name; onedrive_decode_name gives the name back.
std::string onedrive_encode_name(std::string_view name);
// The name as shown of a stored name. The result may hold NUL, control characters or "/"
// (from their look-alikes): listings drop such names before they can reach a local path.
std::string onedrive_decode_name(std::string_view stored);

// The path text with every byte percent-encoded except the ASCII letters and digits and
// "$&+,-./:;=@_~".
std::string onedrive_escape_path(std::string_view path);

}  // namespace quillon::engine::cloud::onedrive
