#include "http/content_sniff.h"

#include <array>
#include <cstddef>

namespace dravel {
namespace {

constexpr std::size_t kSniffLen = 512;

bool isSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Case-insensitive prefix test that also wants the tag to end there: the
// next byte must be a space or '>' (so "<bodyguard" is not "<body").
bool tagAt(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) {
    return false;
  }
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (lower(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(tag[i])) {
      return false;
    }
  }
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// The markers HTML pages commonly start with (lower case).
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!doctype html", "<html", "<head",  "<script", "<iframe", "<h1",   "<div", "<font",
    "<table",         "<a",    "<style", "<title",  "<b",      "<body", "<br",  "<p",
    "<!--",
};

// Bytes that never occur in text (control characters other than the usual
// white space and escape).
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string sniffContentType(std::string_view page) {
  std::string_view data = page.substr(0, kSniffLen);

  if (data.starts_with("\xFE\xFF")) {
    return "text/plain; charset=utf-16be";
  }
  if (data.starts_with("\xFF\xFE")) {
    return "text/plain; charset=utf-16le";
  }
  if (data.starts_with("\xEF\xBB\xBF")) {
    return "text/plain; charset=utf-8";
  }

  std::size_t first = 0;
  while (first < data.size() && isSpace(static_cast<unsigned char>(data[first]))) {
    ++first;
  }
  const std::string_view rest = data.substr(first);
  for (std::string_view tag : kHtmlTags) {
    if (tagAt(rest, tag)) {
      return "text/html; charset=utf-8";
    }
  }
  if (rest.starts_with("<?xml")) {
    return "text/xml; charset=utf-8";
  }

  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace dravel
