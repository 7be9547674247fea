// The control interface's commands, one table entry each.
#include "sim/express/express_console.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "platform/ascii.h"
#include "platform/clipboard.h"
#include "sim/express/express_accounts.h"
#include "sim/express/mail_rules.h"
#include "sim/express/pop3_fetch.h"

namespace ostrella::sim {

using namespace win;

namespace {

// Lowercase hex with "0x" and no padding, e.g. 255 gives "0xff"; 24 bytes hold "0x", 16 digits and
// the terminating NUL.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Writes h's line, indented two blanks per depth, then recurses into its children, then into every
// top-level window that h owns, marked with its screen position. Each window visited scans all
// top-level windows once.
void dumpWindow(std::ostringstream& out, HWND h, int depth, bool owned) {
  out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << hex(h) << " \"" << className(h) << "\" \""
      << windowText(h) << "\"";
  if (!IsWindowVisible(h)) out << " hidden";
  if (GetFocus() == h) out << " focus";
  if (GetActiveWindow() == h) out << " active";
  if (owned) {
    RECT r;
    GetWindowRect(h, &r);
    out << " owned at " << r.left << "," << r.top;
  }
  out << "\n";
  for (HWND c : childWindows(h)) dumpWindow(out, c, depth + 1, false);
  for (HWND t : childWindows(0)) {
    if (GetWindow(t, GW_OWNER) == h) dumpWindow(out, t, depth + 1, true);
  }
}

struct Command {
  const char* usage;
  // run gets the store, the windows, the console's identity and the text after the verb. It
  // returns the answer's body, and run() appends "ok", or it throws Failure.
  std::function<std::string(ExpressStore&, ExpressWindows&, const std::string& identity, std::string_view args)> run;
};

// Splits off the first blank-separated word.
std::string_view nextWord(std::string_view& args) {
  // Only a space ends a word. Example: args "  a  b c" returns "a" and leaves args as "b c"; when
  // no space is left, args becomes empty, so callers loop until the word is empty.
  args = ascii::trimBlanks(args);
  auto end = args.find(' ');
  auto word = args.substr(0, end);
  args = end == std::string_view::npos ? std::string_view() : ascii::trimBlanks(args.substr(end));
  return word;
}

std::optional<FolderId> folderNamed(ExpressStore& store, std::string_view name) {
  // findFolder ignores case and walks the whole tree, so the first folder with that name in tree
  // order is used.
  auto f = store.findFolder(name);
  if (!f) return std::nullopt;
  return f->id;
}

std::string listMessages(ExpressStore& store, FolderId folder) {
  std::string out;
  for (const auto& m : store.messages(folder)) {
    auto bytes = store.messageBytes(m.id);
    // An unreadable message is treated as empty text rather than failing the whole listing.
    std::string text = bytes ? *bytes : std::string();
    out += headerValue(text, "Subject") + "\t" + headerValue(text, "From") + "\n";
  }
  return out;
}

void listFolders(ExpressStore& store, FolderId parent, int depth, std::string& out) {
  for (const auto& f : store.folders()) {
    // Lists parent's children depth-first, two blanks per level. Skipping a folder that is its own
    // parent stops endless recursion. Every level scans the full folders() list.
    if (f.parent != parent || f.id == parent) continue;
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + f.name + "\n";
    listFolders(store, f.id, depth + 1, out);
  }
}

// Thrown by command bodies; run() catches it and answers "error: " plus reason.
struct Failure {
  std::string reason;
};

const std::map<std::string, Command, std::less<>>& commands() {
  // Built once. less<> lets run() find a string_view verb, and help prints the usages in the map's
  // alphabetical order.
  static const std::map<std::string, Command, std::less<>> table{
      {"keys", {"keys CHORD... (alt+enter ctrl+shift+v f4 a)", [](auto&, auto&, auto&, std::string_view args) {
         for (auto chord = nextWord(args); !chord.empty(); chord = nextWord(args)) {
           // Stops at the first unknown chord; chords before it have already been pressed.
           if (!pressChord(chord)) throw Failure{"unknown key \"" + std::string(chord) + "\""};
         }
         return std::string();
       }}},
      {"type", {"type TEXT", [](auto&, auto&, auto&, std::string_view args) {
         if (!typeText(args)) throw Failure{"only letters, digits and blanks can be typed"};
         return std::string();
       }}},
      {"click", {"click COMMAND-ID (a button of the toolbar in the folder bar)", [](auto&, ExpressWindows& w, auto&, std::string_view args) {
         HWND bar = FindWindowEx(w.folderBarFrame(), 0, "ToolbarWindow32", "");
         if (!bar) throw Failure{"no toolbar in the folder bar"};
         // atoi gives 0 for text that is not a number, so "click abc" asks for button 0.
         int id = std::atoi(std::string(args).c_str());
         if (!Toolbar_ClickButton(bar, id)) throw Failure{"button " + std::string(args) + " is missing or disabled"};
         return std::string();
       }}},
      {"toolbar", {"toolbar (the buttons another library put into the folder bar)", [](auto&, ExpressWindows& w, auto&, std::string_view) {
         HWND bar = FindWindowEx(w.folderBarFrame(), 0, "ToolbarWindow32", "");
         if (!bar) throw Failure{"no toolbar in the folder bar"};
         std::string out;
         auto count = static_cast<int>(SendMessage(bar, TB_BUTTONCOUNT, 0, 0));
         for (int i = 0; i < count; ++i) {
           TBBUTTON b;
           SendMessage(bar, TB_GETBUTTON, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&b));
           char text[256] = "";
           // The text is fetched by command id rather than by index; the buffer starts empty, so a
           // button without text prints an empty field.
           SendMessage(bar, TB_GETBUTTONTEXTA, static_cast<WPARAM>(b.idCommand), reinterpret_cast<LPARAM>(text));
           out += std::to_string(b.idCommand) + "\t" + text + "\t" + (b.fsState & TBSTATE_ENABLED ? "enabled" : "disabled") + "\n";
         }
         return out;
       }}},
      {"open", {"open FOLDER", [](ExpressStore& s, ExpressWindows& w, auto&, std::string_view args) {
         auto f = folderNamed(s, args);
         if (!f || !w.openFolder(*f)) throw Failure{"no folder \"" + std::string(args) + "\""};
         return std::string();
       }}},
      {"select", {"select all | none | INDEX... (from 0, in the open folder)", [](auto&, ExpressWindows& w, auto&, std::string_view args) {
         HWND list = w.messageList();
         int count = ListView_GetItemCount(list);
         // Index -1 addresses every item, so every form first clears the old selection. With a bad
         // index, the valid indices before it stay selected when the error is thrown.
         ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
         if (args == "all") {
           ListView_SetItemState(list, -1, LVIS_SELECTED, LVIS_SELECTED);
           return std::string();
         }
         if (args == "none") return std::string();
         for (auto word = nextWord(args); !word.empty(); word = nextWord(args)) {
           // atoi turns a non-number into 0, so "select x" selects message 0.
           int i = std::atoi(std::string(word).c_str());
           if (i < 0 || i >= count) throw Failure{"no message " + std::string(word)};
           ListView_SetItemState(list, i, LVIS_SELECTED, LVIS_SELECTED);
         }
         return std::string();
       }}},
      {"pick", {"pick NAME (selects the item NAME in the focused tree, as a click would)", [](auto&, auto&, auto&, std::string_view args) {
         // Acts on whatever has the focus, so a focus or keys command must first put the focus in
         // a tree.
         HWND tree = GetFocus();
         if (className(tree) != WC_TREEVIEW) throw Failure{"the focus is not in a tree"};
         HTREEITEM item = TreeView_Search(tree, 0, args);
         if (!item) throw Failure{"no item \"" + std::string(args) + "\""};
         TreeView_SelectItem(tree, item);
         return std::string();
       }}},
      {"focus", {"focus list | tree | preview", [](auto&, ExpressWindows& w, auto&, std::string_view args) {
         // An unknown word, or a window that returns 0, leaves target 0 and gives the error.
         HWND target = args == "list" ? w.messageList() : args == "tree" ? w.folderTree() : args == "preview" ? w.preview() : 0;
         if (!target) throw Failure{"focus list, tree or preview"};
         SetFocus(target);
         return std::string();
       }}},
      {"receive", {"receive (send and receive: fetch every account's new mail)", [](ExpressStore& s, ExpressWindows& w, const std::string& identity, std::string_view) {
         // Every account is fetched, in accountsOf order, even after one fails; if the rules
         // cannot be read, mail is fetched with no rules. The view is refreshed either way, and
         // the error still reports the total, e.g. "received 3; 00000002: <reason>; ".
         auto accounts = accountsOf(identity);
         if (!accounts) throw Failure{accounts.error().message};
         auto rules = readMailRules(identity);
         std::vector<MailRule> noRules;
         std::string out, failures;
         std::size_t total = 0;
         for (const auto& account : *accounts) {
           auto got = fetchAccount(account, s, rules ? *rules : noRules);
           if (!got) {
             failures += account.name + ": " + got.error().message + "; ";
             continue;
           }
           total += got->delivered.size();
         }
         w.refresh();
         if (!failures.empty()) throw Failure{"received " + std::to_string(total) + "; " + failures};
         return "received " + std::to_string(total) + "\n";
       }}},
      {"password", {"password ACCOUNT SECRET (for this run only)", [](auto&, auto&, const std::string& identity, std::string_view args) {
         // The first word names the account by short name or full key path; the trimmed rest is
         // the secret, so it may hold blanks, and an empty rest forgets the password.
         auto name = nextWord(args);
         auto accounts = accountsOf(identity);
         if (!accounts) throw Failure{accounts.error().message};
         const auto* account = findAccount(*accounts, name);
         if (!account) throw Failure{"no account \"" + std::string(name) + "\""};
         setAccountPassword(account->key, args);
         return std::string();
       }}},
      {"folders", {"folders", [](ExpressStore& s, auto&, auto&, std::string_view) {
         // The first line is always the kLocalFolders name; the tree below the root follows at
         // depth 1.
         std::string out = std::string(kLocalFolders) + "\n";
         listFolders(s, s.root(), 1, out);
         return out;
       }}},
      {"messages", {"messages [FOLDER] (subject TAB sender; the open folder without a name)", [](ExpressStore& s, ExpressWindows& w, auto&, std::string_view args) {
         // Without a name, the folder open in the window is listed.
         FolderId folder = w.currentFolder();
         if (!args.empty()) {
           auto f = folderNamed(s, args);
           if (!f) throw Failure{"no folder \"" + std::string(args) + "\""};
           folder = *f;
         }
         return listMessages(s, folder);
       }}},
      {"windows", {"windows (the window tree)", [](auto&, auto&, auto&, std::string_view) { return dumpWindows(); }}},
      {"clipboard", {"clipboard (its text, as it is)", [](auto&, auto&, auto&, std::string_view) {
         auto clipboard = Clipboard::open();
         if (!clipboard) throw Failure{clipboard.error().message};
         auto text = (*clipboard)->text();
         if (!text) throw Failure{text.error().message};
         // A clipboard with no text answers an empty line rather than an error.
         return text->value_or("") + "\n";
       }}},
      {"wait", {"wait MILLISECONDS (runs messages meanwhile)", [](auto&, ExpressWindows& w, auto&, std::string_view args) {
         // Polls the message descriptor in 20 ms slices and pumps after each, so window messages
         // keep flowing. A non-numeric argument gives 0 ms and returns at once.
         auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(std::string(args).c_str()));
         while (std::chrono::steady_clock::now() < until) {
           pollfd p{messageWaitFd(), POLLIN, 0};
           ::poll(&p, 1, 20);
           w.pump();
         }
         return std::string();
       }}},
  };
  return table;
}

}  // namespace

std::string dumpWindows() {
  std::ostringstream out;
  for (HWND t : childWindows(0)) {
    // Only unowned top-level windows start a tree; owned ones appear below their owner through
    // dumpWindow.
    if (!GetWindow(t, GW_OWNER)) dumpWindow(out, t, 0, false);
  }
  return out.str();
}

ExpressConsole::ExpressConsole(ExpressStore& store, ExpressWindows& windows, std::string identity)
    : store_(store), windows_(windows), identity_(std::move(identity)) {}

std::string ExpressConsole::feed(std::string_view bytes) {
  // pending_ carries a partial line across calls. Example: feed("hel") answers "", then
  // feed("p\nx") runs "help" and keeps "x". Once quit has run, the loop stops, and every byte
  // after the quit line stays in pending_.
  pending_.append(bytes);
  std::string answers;
  std::size_t start = 0;
  for (auto nl = pending_.find('\n'); nl != std::string::npos && !quit_; nl = pending_.find('\n', start)) {
    std::string_view line(pending_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    answers += run(line);
    start = nl + 1;
  }
  pending_.erase(0, start);
  return answers;
}

std::string ExpressConsole::run(std::string_view line) {
  std::string_view args = line;
  auto verb = nextWord(args);
  // A blank line just answers "ok". quit and help are handled here and are not in the table, so
  // help adds the "quit" line itself.
  if (verb.empty()) return "ok\n";
  if (verb == "quit") {
    quit_ = true;
    return "ok\n";
  }
  if (verb == "help") {
    std::string out;
    for (const auto& [name, command] : commands()) out += std::string(command.usage) + "\n";
    return out + "quit\nok\n";
  }
  auto it = commands().find(verb);
  // An unknown verb is answered without pumping messages.
  if (it == commands().end()) return "error: unknown command \"" + std::string(verb) + "\" (try help)\n";
  std::string out;
  try {
    out = it->second.run(store_, windows_, identity_, args);
  } catch (const Failure& f) {
    // Messages are pumped on the failure path too, so whatever the failing command set off runs
    // before the answer.
    windows_.pump();
    return "error: " + f.reason + "\n";
  }
  windows_.pump();
  return out + "ok\n";
}

}  // namespace ostrella::sim
