// The service's pages: small, self-contained HTML.
#include "gateway/pages.h"

namespace ostrella::gateway {

namespace {

// Title and content are inserted as given, not escaped; callers pass fixed text or text they have
// already escaped.
std::string page(std::string_view title, std::string_view content) {
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  html += title;
  html += "</title></head>\n<body>\n<h1>";
  html += title;
  html += "</h1>\n";
  html += content;
  html += "\n</body></html>\n";
  return html;
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  // The output is at least as long as the input, so reserving the input size avoids the first
  // reallocations.
  out.reserve(text.size());
  // Works byte by byte. Bytes of multibyte UTF-8 never equal any of the five ASCII characters, so
  // they pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Exact string matches only, so any other path, including one holding "..", gets nullopt without
// any file lookup. Only the support index is accepted with a trailing slash.
std::optional<std::string> staticPage(std::string_view path) {
  if (path == "/support" || path == "/support/") {
    return page("Ostrella support",
                "<p>Help with installing and using Ostrella.</p>\n"
                "<ul><li><a href=\"/support/tutorial.htm\">Tutorial: getting started</a></li>\n"
                "<li><a href=\"/support/tutorial2.htm\">Tutorial: reporting spam</a></li></ul>");
  }
  if (path == "/support/tutorial.htm") {
    return page("Ostrella tutorial: getting started",
                "<p>Ostrella checks each new message against your safe list, your blocked list and the "
                "community reports. Spam goes to the Spam folder.</p>\n"
                "<p><a href=\"/support/tutorial2.htm\">Next: reporting spam</a></p>");
  }
  if (path == "/support/tutorial2.htm") {
    return page("Ostrella tutorial: reporting spam",
                "<p>Select a message and press Report Spam: its sender goes on your blocked list and its "
                "sources are reported to the community. Press Not Spam to put a sender on your safe list.</p>\n"
                "<p><a href=\"/support\">Back to support</a></p>");
  }
  return std::nullopt;
}

std::string statsPage(std::string_view memberId, const MemberCounts& counts) {
  // The member identifier comes from the request, so it is escaped. The counts are integers and
  // are written with to_string.
  std::string content = "<p>Member <span id=\"member\">" + htmlEscape(memberId) + "</span></p>\n<table>\n";
  auto row = [&content](std::string_view name, std::int64_t value) {
    content += "<tr><th>";
    content += name;
    content += "</th><td>" + std::to_string(value) + "</td></tr>\n";
  };
  // Rows follow MemberCounts' field order: spam reports, not-spam reports, spam votes, not-spam
  // votes.
  row("Spam reports", counts.spamReports);
  row("Not-spam reports", counts.hamReports);
  row("Sources reported as spam", counts.spamVotes);
  row("Sources reported as not spam", counts.hamVotes);
  content += "</table>";
  return page("Ostrella report statistics", content);
}

}  // namespace ostrella::gateway
