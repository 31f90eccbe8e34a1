#pragma once

// Opcodes and limits of shared-file browsing, file comments and the
// public-address exchange between peers.

#include <cstdint>

namespace browse {

// eD2k opcodes (protocol 2).
constexpr uint8_t OP_ASKSHAREDFILES = 0x2E;
constexpr uint8_t OP_ASKSHAREDFILESANSWER = 0x2F;
constexpr uint8_t OP_ASKSHAREDDIRS = 0x3F;
constexpr uint8_t OP_ASKSHAREDFILESDIR = 0x40;
constexpr uint8_t OP_ASKSHAREDDIRSANS = 0x41;
constexpr uint8_t OP_ASKSHAREDFILESDIRANS = 0x42;
constexpr uint8_t OP_ASKSHAREDDENIEDANS = 0x43;

// Extended opcodes (protocol 4).
constexpr uint8_t OP_FILEDESC = 0x48;
constexpr uint8_t OP_REQUESTPREVIEW = 0x52;
constexpr uint8_t OP_PREVIEWANSWER = 0x53;
constexpr uint8_t OP_PUBLICIP_REQ = 0x59;
constexpr uint8_t OP_PUBLICIP_ANSWER = 0x5A;

// The directory name that stands for our running downloads.
constexpr const wchar_t* INCOMPLETE_FILES_DIR = L"!Incomplete Files";
// Characters of a file comment kept or sent.
constexpr size_t MAX_COMMENT_LENGTH = 50;
// The highest valid file rating.
constexpr uint8_t MAX_FILE_RATING = 5;

} // namespace browse
