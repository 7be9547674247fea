// Speed of the six field scans on a 10 KB and a 10 MB message, and of the
// parser on a typical header and on HTML bodies. Run: build/<dir>/bin/bench_message
#include <benchmark/benchmark.h>

#include <string>

#include "common/message_parser.h"
#include "oe_engine/message_fields.h"

namespace {

// A header as a large provider delivers it: four Received hops, the
// authentication results, the usual fields.
const std::string kHeader =
    "Return-Path: <news@mailer.shop-example.com>\r\n"
    "Received: from mx.recipient.org (mx.recipient.org [10.0.0.5])\r\n"
    "\tby mailbox.recipient.org (Postfix) with LMTP id 7F1A2B3C\r\n"
    "\tfor <reader@recipient.org>; Mon, 4 Mar 2024 10:00:03 +0000\r\n"
    "Received: from out-12.mailer.shop-example.com (out-12.mailer.shop-example.com [185.12.64.3])\r\n"
    "\tby mx.recipient.org (Postfix) with ESMTPS id 4AB12C\r\n"
    "\tfor <reader@recipient.org>; Mon, 4 Mar 2024 10:00:02 +0000 (UTC)\r\n"
    "Received: from app-3.internal.shop-example.com (unknown [172.16.4.20])\r\n"
    "\tby out-12.mailer.shop-example.com (Postfix) with ESMTP id 99AA\r\n"
    "\tMon, 4 Mar 2024 10:00:01 +0000 (UTC)\r\n"
    "Received: from localhost (localhost [127.0.0.1]) by app-3 with SMTP; Mon, 4 Mar 2024 10:00:00 +0000\r\n"
    "Authentication-Results: mx.recipient.org; spf=pass smtp.mailfrom=mailer.shop-example.com;\r\n"
    "\tdkim=pass header.d=shop-example.com; dmarc=pass header.from=shop-example.com\r\n"
    "Received-SPF: pass (mailer.shop-example.com: 185.12.64.3 is authorized) client-ip=185.12.64.3;\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=shop-example.com; s=mail;\r\n"
    "\tt=1709546400; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
    "\th=From:To:Subject:Date:Message-ID:MIME-Version:Content-Type;\r\n"
    "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBqdXN0IHNvbWUgZmlsbGVyIHRleHQgZm9yIHRoZSBiZW5jaA==\r\n"
    "From: Shop Example News <news@shop-example.com>\r\n"
    "To: Reader <reader@recipient.org>\r\n"
    "Subject: Our spring catalogue is here\r\n"
    "Date: Mon, 4 Mar 2024 10:00:00 +0000\r\n"
    "Message-ID: <20240304100000.12345@mailer.shop-example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "X-Mailer: ShopMailer 4.2.1\r\n"
    "List-Unsubscribe: <https://shop-example.com/unsubscribe?u=12345>\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "\r\n";

// A message of about `size` bytes: the header, then 76-character lines.
std::string message(std::size_t size) {
  // Adds 76-character lines while they still fit, then "Regards\r\n", so the result can exceed
  // size by up to 9 bytes.
  std::string m = kHeader;
  const std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tem\r\n";
  while (m.size() + line.size() <= size) m += line;
  m += "Regards\r\n";
  return m;
}

// GetHeaders' output form: header lines each after an LF.
std::string headerText() {
  // Drops the final four characters, which are the last field's CRLF and the blank line. It then
  // prefixes an LF and removes every CR, giving "\nReturn-Path: ...\nReceived: ..." with the
  // tab-led continuation lines kept.
  const std::string h = kHeader.substr(0, kHeader.size() - 4);
  std::string out = "\n";
  for (char c : h) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// An HTML newsletter body of about `size` bytes: tables, styled links to a
// handful of domains, tracking images, character references.
std::string htmlBody(std::size_t size) {
  // The repeated block carries tables, entity references, escaped and tracker links, and an image.
  // It is added while it fits strictly under size, then the closing paragraph is appended.
  std::string b =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\r\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><meta http-equiv=\"Content-Type\" "
      "content=\"text/html; charset=utf-8\"><style>td { font-family: Arial, sans-serif; color: #333333; }</style>"
      "</head>\r\n<body style=\"margin:0;padding:0;\">\r\n";
  const std::string block =
      "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" align=\"center\"><tr>\r\n"
      "<td style=\"padding: 10px 20px; font-size: 14px; line-height: 20px;\">Spring offers &amp; new arrivals "
      "for you &ndash; up to 50% off selected items this week only.</td></tr>\r\n"
      "<tr><td><a href=\"https://www.shop-example.com/product/12345?utm_source=newsletter&amp;utm_medium=email\" "
      "style=\"color:#0066cc;text-decoration:none;\">See the offer</a> | "
      "<a href=\"https://click.tracker-example.net/ls/click?upn=abc123&amp;url=https%3A%2F%2Fwww.shop-example.com"
      "%2Fsale\">Sale</a></td></tr>\r\n"
      "<tr><td><img src=\"https://images.cdn-example.org/news/2024/spring-banner.jpg\" width=\"600\" height=\"200\" "
      "alt=\"Spring\" style=\"display:block;border:0;\"></td></tr></table>\r\n";
  while (b.size() + block.size() < size) b += block;
  b += "<p>Questions? Write to help@shop-example.com</p></body></html>\r\n";
  return b;
}

// The scan function is a template argument, so each of the six field functions gets its own
// instantiation. Bytes processed count the whole message once per call.
template <std::string (*Scan)(std::string_view)>
void fieldScan(benchmark::State& state) {
  const std::string m = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Scan(m));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

// Sizes of 10 KB and 10 MB show whether each scan's cost grows with the body or stops at the
// header.
void fieldArgs(benchmark::internal::Benchmark* b) { b->Arg(10 * 1024)->Arg(10 * 1024 * 1024); }

BENCHMARK(fieldScan<ostrella::oe::GetFrom>)->Name("GetFrom")->Apply(fieldArgs);
BENCHMARK(fieldScan<ostrella::oe::GetTo>)->Name("GetTo")->Apply(fieldArgs);
BENCHMARK(fieldScan<ostrella::oe::GetFullSubjectLine>)->Name("GetFullSubjectLine")->Apply(fieldArgs);
BENCHMARK(fieldScan<ostrella::oe::GetDate>)->Name("GetDate")->Apply(fieldArgs);
BENCHMARK(fieldScan<ostrella::oe::GetHeaders>)->Name("GetHeaders")->Apply(fieldArgs);
BENCHMARK(fieldScan<ostrella::oe::GetBody>)->Name("GetBody")->Apply(fieldArgs);

// GetFrom when no line matches: the whole text is walked.
void getFromMissing(benchmark::State& state) {
  std::string m = message(static_cast<std::size_t>(state.range(0)));
  // Overwrites the first five characters of the first "From: " and leaves "Frum: Shop Example News
  // ...". "h=From:To" in the DKIM line has no space after the colon and is not matched.
  m.replace(m.find("From: "), 5, "Frum:");
  for (auto _ : state) benchmark::DoNotOptimize(ostrella::oe::GetFrom(m));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(getFromMissing)->Name("GetFrom/no From line")->Apply(fieldArgs);

// GetHeaders when the whole text is header: every line is copied.
void getHeadersLong(benchmark::State& state) {
  // Filler header lines are added up to the requested size, then a blank line and a short body, so
  // nearly the whole text is header.
  std::string m;
  const std::string line = "X-Filler: Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiu\r\n";
  while (m.size() + line.size() <= static_cast<std::size_t>(state.range(0))) m += line;
  m += "\r\nbody\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(ostrella::oe::GetHeaders(m));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(getHeadersLong)->Name("GetHeaders/all header")->Apply(fieldArgs);

void headerAddresses(benchmark::State& state) {
  // The input is the fixed header in GetHeaders' form. Its byte size is shown as the label because
  // it does not depend on any argument.
  const std::string h = headerText();
  for (auto _ : state) benchmark::DoNotOptimize(ostrella::MessageParser::HeaderAddresses(h));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.size()));
  state.SetLabel(std::to_string(h.size()) + " bytes");
}
BENCHMARK(headerAddresses)->Name("HeaderAddresses/typical header");

void bodyDomains(benchmark::State& state) {
  // Runs at 10 KB, 1 MB and 10 MB to show how the cost grows with body size.
  const std::string b = htmlBody(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ostrella::MessageParser::BodyDomains(b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(bodyDomains)->Name("BodyDomains/html")->Arg(10 * 1024)->Arg(1024 * 1024)->Arg(10 * 1024 * 1024);

// Inputs built to make a careless scanner go back and forth. Linear time
// shows as the same MB/s at 1 MB and at 8 MB.
const char* const kHostilePatterns[] = {
    "<!--",                  // comments never closed
    "<!doctype",             // declarations never closed
    "http%3A%2F%2Fa.b",      // escaped schemes, each reading a long authority
    "x@",                    // addresses without end
    " www.a",                // www hosts
    "&#",                    // references never completed
    "--b\r\nContent-Type: text/plain; boundary=b\r\n",  // parts opened and never closed
    "http://",               // schemes without hosts
    "1.2.3.4.",              // one long dotted string
};

// Repeats the unit until the text reaches size, overshooting by less than one unit. The reserve
// sized for that overshoot avoids regrowth while building.
std::string hostile(std::size_t pattern, std::size_t size) {
  const std::string unit = kHostilePatterns[pattern];
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

void bodyDomainsHostile(benchmark::State& state) {
  // range(0) picks a pattern by index and range(1) is the text size; the pattern itself becomes
  // the label.
  const std::string b = hostile(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(ostrella::MessageParser::BodyDomains(b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.SetLabel(kHostilePatterns[state.range(0)]);
}
BENCHMARK(bodyDomainsHostile)
    ->Name("BodyDomains/hostile")
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kHostilePatterns) - 1, 1), {1 << 20, 8 << 20}});

void headerAddressesHostile(benchmark::State& state) {
  // Index 8 is the long dotted string, here fed to the header parser instead of the body parser.
  const std::string h = hostile(8, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ostrella::MessageParser::HeaderAddresses(h));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.size()));
}
BENCHMARK(headerAddressesHostile)->Name("HeaderAddresses/hostile")->Arg(1 << 20)->Arg(8 << 20);

}  // namespace

BENCHMARK_MAIN();
