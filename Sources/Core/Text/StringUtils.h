// Text utilities and the command line.
//
// StringUtils.h  free functions over UTF-8 byte strings: pieces of '/' path
//                texts, containment tests, name checks and cleaning, URL
//                percent-encoding, thousands separators, splitting and
//                whole-string number parsing in the "C" locale. Text only:
//                no file system, no logging.
// CommandLine.h  ke::CommandLine, the option store parsed once at start.
//
// Used by the type registry, assets, scenes, scripts, server and client.
// Depends on the engine library (the "C" locale), and for the command line on
// Core/File (ke::FilePath) and Core/Log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ke {

// Path pieces; '/' is the only separator, a '.' is the extension dot only
// after the last '/'.
std::string GetFileName(std::string_view path);
std::string GetExtensionLower(std::string_view path);
// A cleaned display name; "New" when nothing usable is left.
std::string SanitizeDisplayName(std::string_view text);

namespace str {

std::string GetDirectory(std::string_view path);
std::string GetStem(std::string_view path);
std::string RemoveExtension(std::string_view path);
void ToForwardSlashes(std::string& text);

// True when path equals directory or lies below it; relative gets the rest
// (untouched on false).
bool IsPathUnder(std::string_view path, std::string_view directory, std::string& relative);
bool PathStartsWith(std::string_view path, std::string_view prefix);

bool IsValidName(std::string_view name);

std::string EscapeValue(std::string_view text);
std::string UnescapeValue(std::string_view text);
// Percent-decoding of URL parts: UnescapeValue's rules ('+' stays '+').
std::string UrlDecode(std::string_view text);
// Fixed notation with "," as thousands separator: 1234567.5, 1 -> "1,234,567.5".
std::string FloatToString(float value, uint8_t decimals);
std::vector<std::string> Split(std::string_view text, std::string_view separator, bool onlyFirst = false);

// Whole-text parsing in the "C" locale: leading white space is accepted,
// anything after the number is not; the empty text gives true and 0. The
// converted value is written to out in every case.
bool ParseDouble(std::string_view text, double& out);
bool ParseInt64(std::string_view text, int64_t& out);

} // namespace str
} // namespace ke
