/*
 * Checks sniffContentType against a table of pages and the content type expected for each.
 */
#include "http/content_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace dravel {
namespace {

constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

TEST(SniffContentTypeTest, Table) {
  const struct {
    // A std::string rather than a literal, so that a page can hold a zero byte: "bin\0ary" is
    // built with its length of 7, as the conversion from a bare literal would stop after "bin".
    std::string page;
    const char* want;
  } cases[] = {
      {"<!DOCTYPE html><html>", kHTML},
      {"\n\t  <!doctype HTML>\n", kHTML},
      {"<html lang=ru>", kHTML},
      {"<HEAD>", kHTML},
      {"<table>", kHTML},
      {"<p>hi", kHTML},
      {"<!-- comment -->text", kHTML},
      {"<br>", kHTML},
      {"<bodyguard>", kText},  // the tag name must end
      {"<p", kText},           // nor may it be cut off
      {"Статистика за 2019-09-27", kText},
      {"", kText},
      {"plain\r\ntext\f", kText},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\xEF\xBB\xBFhello", kText},
      {"\xFF\xFEh\0", "text/plain; charset=utf-16le"},
      {std::string("bin\0ary", 7), "application/octet-stream"},
      {std::string(600, 'a') + std::string(1, '\0'), kText},  // only the first 512 bytes count
  };
  for (const auto& c : cases) {
    // Prints the page to identify the failing row, and lets the remaining rows run.
    EXPECT_EQ(sniffContentType(c.page), c.want) << c.page;
  }
}

}  // namespace
}  // namespace dravel
