// The add-in's standard module: statistics caption and list procedures.
#include "outlook_addin/mod_functions.h"

#include <QLocale>
#include <ctime>

#include "common/error_trap.h"
#include "common/lists.h"
#include "common/settings.h"
#include "platform/ascii.h"

namespace ostrella::outlook::addin {

namespace {
constexpr std::string_view kTagPrefix = "OstrellaForOutlook.Main.";
}  // namespace

// Puts the separator before every digit that has a multiple of three digits after it, so 1234567
// with "," becomes "1,234,567" (separators before positions 1 and 4 of seven digits), while 123
// gets none.
std::string formatGrouped(std::uint32_t value, std::string_view groupSeparator) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.append(groupSeparator);
    out.push_back(digits[i]);
  }
  return out;
}

std::string localeGroupSeparator() { return QLocale::system().groupSeparator().toStdString(); }

std::string CycleMessage(const Clock& clock, std::string_view groupSeparator) {
  std::string text;
  // The text is set only in the last step, so a step that throws leaves it empty.
  trapWithTag(kTagPrefix, "CycleMessage", [&] {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock.wallTime());
    std::tm local{};
    if (!localtime_r(&t, &local)) throw Trapped("The local time cannot be told.");
    struct Shown {
      const Setting* counter;
      std::string_view label;
    };
    // The second of the minute picks the counter: 0 to 19 spam found, 20 to 39 spam reported, the
    // rest messages processed, so the caption cycles three times a minute.
    const Shown shown = local.tm_sec < 20   ? Shown{&settings::SpamFound, "Spam Found: "}
                        : local.tm_sec < 40 ? Shown{&settings::SpamReported, "Spam Reported: "}
                                            : Shown{&settings::MessagesProcessed, "Messages Processed: "};
    const std::uint32_t count = need(settings::getDword(*shown.counter));
    text = std::string(shown.label) + (count == 0 ? std::string("0") : formatGrouped(count, groupSeparator));
  });
  return text;
}

// Uses the system clock and the user's locale separator.
std::string CycleMessage() { return CycleMessage(systemClock(), localeGroupSeparator()); }

void addToWhiteList(std::string_view address) {
  // Unlike the block list, entries are added with no length or character check.
  trapWithTag(kTagPrefix, "addToWhiteList", [&] { need(addListEntry(settings::WhiteList, address)); });
}

void addToBlackList(std::string_view address) {
  trapWithTag(kTagPrefix, "addToBlackList", [&] {
    // Skipped without a log line: fewer than five characters after trimming, or any of '=', '>' or
    // '<'.
    if (ascii::trimBlanks(address).size() < 5) return;
    if (address.find_first_of("=><") != std::string_view::npos) return;
    need(addListEntry(settings::BlackList, address));
  });
}

}  // namespace ostrella::outlook::addin
