/*
 * Finds where an HTML page starts inside a failure's text, keeps what stands before it and appends
 * a short name for the page. That name is the title, else the first plain text, else a fixed
 * phrase, so a page never yields an empty summary.
 */
#include "app/one_line_summary.h"

#include <re2/re2.h>

namespace docferry::app {
namespace {

// Runs of blanks, tabs and line breaks become one space, with none at either end: a space is added
// only after a character that is not one, and a last one is removed.
std::string collapsedSpaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The first text outside tags, comments and doctype; "" when there is none.
std::string firstPlainText(std::string_view page) {
  size_t at = 0;
  while (at < page.size()) {
    size_t tag = page.find('<', at);
    // Checks the text between the last tag's end and the next "<"; pieces holding only white space
    // are passed over.
    std::string piece = collapsedSpaces(page.substr(at, tag == std::string_view::npos ? page.npos : tag - at));
    if (!piece.empty()) return piece;
    if (tag == std::string_view::npos) break;
    // The contents of <script> and <style> are not text a reader sees.
    for (std::string_view hidden : {"<script", "<style"}) {
      if (page.substr(tag, hidden.size()) == hidden) {
        // Moves on to the closing tag, whose ">" is then found below. With no closing tag the
        // position becomes the page's end, that search fails, and the result is "".
        size_t close = page.find(std::string("</") + std::string(hidden.substr(1)), tag);
        tag = close == std::string_view::npos ? page.size() : close;
      }
    }
    size_t end = page.find('>', tag);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return "";
}

}  // namespace

std::string OneLineSummary(std::string_view text) {
  static const RE2 kPageStart(R"((?i)(<!doctype html|<html|<head|<body|<title))");
  static const RE2 kTitle(R"((?is)<title[^>]*>(.*?)</title>)");
  re2::StringPiece pageStart;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kPageStart, &pageStart))
    return std::string(text.substr(0, text.find('\n')));
  // The match points into `text` itself rather than into a copy, which is what makes this pointer
  // difference a valid offset.
  const size_t pageAt = static_cast<size_t>(pageStart.data() - text.data());
  std::string before = collapsedSpaces(text.substr(0, pageAt));
  std::string_view page = text.substr(pageAt);
  std::string title;
  if (RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), kTitle, &title)) title = collapsedSpaces(title);
  // Reached with an empty title both when no title element matched and when it held only white
  // space.
  if (title.empty()) title = firstPlainText(page);
  if (title.empty()) title = "an HTML page without text";
  if (before.empty()) return title;
  return before + " " + title;
}

}  // namespace docferry::app
