// The Explorer, its panes and the Outlook Bar.
#include "mail_host/explorer.h"

#include <filesystem>

#include "platform/ascii.h"

namespace ostrella::mailhost {

namespace {

// Built fresh on each call; every range or lookup failure in this file returns this same message.
Error invalidCall() { return makeError(Error::Code::kInvalidArgument, "Invalid procedure call or argument"); }

// True only when argument `i` was passed and is not Empty, so an explicit Empty for an optional
// argument acts the same as leaving it out.
bool given(const std::vector<Variant>& args, std::size_t i) { return i < args.size() && !args[i].isEmpty(); }

// Finds an entry of `items` by place (from 1) or by name (without regard to case).
template <typename T>
Result<Variant> itemOf(const std::vector<std::shared_ptr<T>>& items, const Variant& key) {
  // A string key is matched by name. Any other type is converted to a number, so the string "2"
  // looks up an entry named "2", not the second entry.
  if (key.type() == Variant::Type::kString) {
    // When two entries share a name (ignoring case), the first one in order wins.
    for (const auto& e : items)
      if (ascii::equalsIgnoreCase(e->name(), key.asString())) return Variant(ObjectRef(e));
    return invalidCall();
  }
  // A failed conversion returns its own error unchanged rather than invalidCall.
  auto i = key.toInt32();
  if (!i) return i.error();
  // Places run from 1 to size. With three entries, 3 yields items[2], while 0 or 4 fail.
  if (*i < 1 || *i > static_cast<std::int32_t>(items.size())) return invalidCall();
  return Variant(ObjectRef(items[static_cast<std::size_t>(*i - 1)]));
}

// Holds an empty optional when the argument is absent, the number when it converts, or the
// conversion error. Callers check the number's range themselves.
Result<std::optional<int>> optionalIndex(const std::vector<Variant>& args, std::size_t i) {
  if (!given(args, i)) return std::optional<int>();
  auto n = args[i].toInt32();
  if (!n) return n.error();
  return std::optional<int>(*n);
}

// The pane's Contents: what holds the groups.
class OutlookBarStorage : public mailstore::ModelObject {
 public:
  // Holds its own reference to the groups, so the Groups member stays valid for as long as this
  // object lives.
  explicit OutlookBarStorage(std::shared_ptr<OutlookBarGroups> groups) : groups_(std::move(groups)) {
    addProperty("Groups", [this]() -> Result<Variant> { return Variant(ObjectRef(groups_)); });
  }

 private:
  std::shared_ptr<OutlookBarGroups> groups_;
};

}  // namespace

// ---------------------------------------------------------------- shortcuts

OutlookBarShortcut::OutlookBarShortcut(NotifierRef notifier, Variant target, std::string name)
    : notifier_(std::move(notifier)), target_(std::move(target)), name_(std::move(name)) {
  // The setter notifies the listener on every write, even when the value is unchanged, unlike the
  // pane's Visible.
  addProperty("Name", [this]() -> Result<Variant> { return Variant(name_); },
              [this](const Variant& v) -> Status {
                auto s = v.toString();
                if (!s) return s.error();
                name_ = std::move(*s);
                notifier_->changed();
                return {};
              });
  // Read-only: the target is fixed when Add creates the shortcut.
  addProperty("Target", [this]() -> Result<Variant> { return target_; });
  // Exactly one argument. A path that cannot be converted to text fails before any file is
  // checked.
  addMethod("SetIcon", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto path = args[0].toString();
    if (!path) return path.error();
    auto st = setIcon(std::move(*path));
    if (!st) return st.error();
    return Variant();
  });
}

Status OutlookBarShortcut::setIcon(std::string path) {
  std::error_code ec;
  // Any filesystem error in `ec` also counts as not found. On failure the old icon path stays and
  // the listener is not called.
  if (!std::filesystem::is_regular_file(path, ec)) return makeError(Error::Code::kNotFound, "File not found: " + path);
  iconPath_ = std::move(path);
  notifier_->changed();
  return {};
}

OutlookBarShortcuts::OutlookBarShortcuts(NotifierRef notifier) : notifier_(std::move(notifier)) {
  addProperty("Count", [this]() -> Result<Variant> { return Variant(static_cast<std::int32_t>(items_.size())); });
  // Accepts a place or a name, both resolved through itemOf.
  addMethod("Item", 1, 1, [this](std::vector<Variant>& args) { return itemOf(items_, args[0]); });
  addMethod("Add", 2, 3, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto name = args[1].toString();
    if (!name) return name.error();
    // The third argument is the optional Index. If it cannot be converted, the whole Add fails
    // before anything is created.
    auto index = optionalIndex(args, 2);
    if (!index) return index.error();
    auto s = add(args[0], std::move(*name), *index);
    if (!s) return s.error();
    return Variant(ObjectRef(*s));
  });
  addMethod("Remove", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
    // Resolves its key exactly as Item does, so Remove also accepts a name. An unknown key fails
    // without notifying.
    auto found = itemOf(items_, args[0]);
    if (!found) return found.error();
    // Compares object identity, so only the found shortcut is erased, even when others share its
    // name.
    std::erase_if(items_, [&](const auto& s) { return ObjectRef(s) == found->asObject(); });
    notifier_->changed();
    return Variant();
  });
}

Result<std::shared_ptr<OutlookBarShortcut>> OutlookBarShortcuts::add(Variant target, std::string name,
                                                                     std::optional<int> index) {
  // An Empty target is refused; an empty name is allowed.
  if (target.isEmpty()) return makeError(Error::Code::kInvalidArgument, "Object required: Target");
  // Index may point one past the end. With two shortcuts, 3 appends, while 0 or 4 fail and change
  // nothing.
  if (index && (*index < 1 || *index > static_cast<int>(items_.size()) + 1)) return invalidCall();
  // Each shortcut gets the collection's notifier, so edits to it reach the same listener.
  auto s = std::make_shared<OutlookBarShortcut>(notifier_, std::move(target), std::move(name));
  // Inserting at index i puts the new entry at place i and moves later entries up by one.
  items_.insert(index ? items_.begin() + (*index - 1) : items_.end(), s);
  notifier_->changed();
  return s;
}

// ---------------------------------------------------------------- groups

OutlookBarGroup::OutlookBarGroup(NotifierRef notifier, std::string name)
    : notifier_(notifier), name_(std::move(name)), shortcuts_(std::make_shared<OutlookBarShortcuts>(notifier)) {
  addProperty("Name", [this]() -> Result<Variant> { return Variant(name_); },
              [this](const Variant& v) -> Status {
                auto s = v.toString();
                if (!s) return s.error();
                name_ = std::move(*s);
                notifier_->changed();
                return {};
              });
  // The group creates its shortcuts collection with the same notifier it holds.
  addProperty("Shortcuts", [this]() -> Result<Variant> { return Variant(ObjectRef(shortcuts_)); });
}

OutlookBarGroups::OutlookBarGroups(NotifierRef notifier) : notifier_(std::move(notifier)) {
  addProperty("Count", [this]() -> Result<Variant> { return Variant(static_cast<std::int32_t>(items_.size())); });
  addMethod("Item", 1, 1, [this](std::vector<Variant>& args) { return itemOf(items_, args[0]); });
  // Name, then an optional Index, with the Index checked as in add.
  addMethod("Add", 1, 2, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto name = args[0].toString();
    if (!name) return name.error();
    auto index = optionalIndex(args, 1);
    if (!index) return index.error();
    auto g = add(std::move(*name), *index);
    if (!g) return g.error();
    return Variant(ObjectRef(*g));
  });
}

Result<std::shared_ptr<OutlookBarGroup>> OutlookBarGroups::add(std::string name, std::optional<int> index) {
  // Same rule as for shortcuts: places 1 to size + 1 are valid.
  if (index && (*index < 1 || *index > static_cast<int>(items_.size()) + 1)) return invalidCall();
  auto g = std::make_shared<OutlookBarGroup>(notifier_, std::move(name));
  items_.insert(index ? items_.begin() + (*index - 1) : items_.end(), g);
  notifier_->changed();
  return g;
}

// ---------------------------------------------------------------- panes

OutlookBarPane::OutlookBarPane(NotifierRef notifier)
    : notifier_(notifier), groups_(std::make_shared<OutlookBarGroups>(notifier)),
      contents_(std::make_shared<OutlookBarStorage>(groups_)) {
  // Fixed name, which Panes.Item matches ignoring case.
  addProperty("Name", []() -> Result<Variant> { return Variant("OutlookBar"); });
  addProperty("Visible", [this]() -> Result<Variant> { return Variant(visible_); },
              [this](const Variant& v) -> Status {
                auto b = v.toBool();
                if (!b) return b.error();
                // Notifies only on a real change, so setting the current value again causes no
                // redraw.
                if (visible_ != *b) {
                  visible_ = *b;
                  notifier_->changed();
                }
                return {};
              });
  // contents_ was built in the initializer list from groups_. This works because groups_ is
  // declared before contents_, so it is already constructed.
  addProperty("Contents", [this]() -> Result<Variant> { return Variant(contents_); });
}

Panes::Panes(std::shared_ptr<OutlookBarPane> outlookBar) : outlookBar_(std::move(outlookBar)) {
  // Always 1, because the Outlook Bar is the only pane.
  addProperty("Count", []() -> Result<Variant> { return Variant(std::int32_t{1}); });
  addMethod("Item", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
    const bool byName = args[0].type() == Variant::Type::kString;
    // A string key must equal "OutlookBar" ignoring case. Any other key must convert to 1; a
    // failed conversion counts as 0 and so fails.
    if (byName ? ascii::equalsIgnoreCase(args[0].asString(), "OutlookBar") : args[0].toInt32().valueOr(0) == 1)
      return Variant(ObjectRef(outlookBar_));
    return invalidCall();
  });
}

// No member fills the selection; only set() from C++ does.
Selection::Selection() {
  addProperty("Count", [this]() -> Result<Variant> { return Variant(static_cast<std::int32_t>(items_.size())); });
  addMethod("Item", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto i = args[0].toInt32();
    if (!i) return i.error();
    if (*i < 1 || *i > static_cast<std::int32_t>(items_.size())) return invalidCall();
    // Items are returned exactly as stored.
    return Variant(items_[static_cast<std::size_t>(*i - 1)]);
  });
}

// ---------------------------------------------------------------- explorer

Explorer::Explorer(std::shared_ptr<mailstore::MailNamespace> ns)
    : namespace_(std::move(ns)),
      commandBars_(std::make_shared<CommandBars>(notifier_)),
      outlookBar_(std::make_shared<OutlookBarPane>(notifier_)),
      panes_(std::make_shared<Panes>(outlookBar_)),
      selection_(std::make_shared<Selection>()) {
  // notifier_ is declared first in Explorer, so it exists before the initializer list passes it to
  // the command bars and the Outlook Bar.
  for (const char* name : {"Menu Bar", "Standard"}) {
    // A failed add is skipped silently; only bars that were actually made are shown.
    auto bar = commandBars_->add(name, kBarTop, false, true);
    if (bar) (*bar)->setVisible(true);
  }
  // Without an Inbox, the window has no current folder and the Shortcuts group gets no Inbox
  // shortcut. Both groups are still created.
  auto inbox = namespace_->defaultFolder(mailstore::kFolderInbox);
  if (inbox) currentFolder_ = *inbox;
  auto shortcuts = outlookBar_->groups()->add("Shortcuts");
  // The result is discarded. With no index given, the only failure left is an empty target, which
  // the inbox check rules out.
  if (shortcuts && inbox) (void)(*shortcuts)->shortcuts()->add(Variant(ObjectRef(*inbox)), "Inbox");
  (void)outlookBar_->groups()->add("My Shortcuts");

  addProperty("CommandBars", [this]() -> Result<Variant> { return Variant(ObjectRef(commandBars_)); });
  addProperty("Panes", [this]() -> Result<Variant> { return Variant(ObjectRef(panes_)); });
  addProperty("Selection", [this]() -> Result<Variant> { return Variant(ObjectRef(selection_)); });
  addProperty(
      "CurrentFolder",
      [this]() -> Result<Variant> { return currentFolder_ ? Variant(ObjectRef(currentFolder_)) : Variant(); },
      [this](const Variant& v) -> Status {
        // Any value that mailFolderOf does not resolve to a folder is refused, so this setter can
        // never clear the folder.
        auto folder = mailstore::mailFolderOf(v);
        if (!folder) return makeError(Error::Code::kInvalidArgument, "Type mismatch");
        // Goes through setCurrentFolder so the selection is cleared and the listener is told.
        setCurrentFolder(std::move(folder));
        return {};
      });
  addProperty("Caption", [this]() -> Result<Variant> { return Variant(caption()); });
  addMethod("Close", 0, 0, [this](std::vector<Variant>&) -> Result<Variant> {
    close();
    return Variant();
  });
}

void Explorer::setCurrentFolder(std::shared_ptr<mailstore::MailFolder> folder) {
  currentFolder_ = std::move(folder);
  // The old selection belonged to the previous folder.
  selection_->set({});
  notifier_->changed();
}

std::string Explorer::caption() const {
  // With current folder "Inbox" this gives "Inbox - OstrellaMail"; with no folder it gives
  // "OstrellaMail".
  return (currentFolder_ ? currentFolder_->name() + " - " : std::string()) + "OstrellaMail";
}

void Explorer::close() {
  // A second Close returns here, including one made from inside a Close handler, so the event is
  // raised only once.
  if (closed_) return;
  closed_ = true;
  // Held through the event: a handler may drop the last other reference.
  auto self = weak_from_this().lock();
  // Close has no arguments. raise takes its arguments by reference, so an empty vector must be
  // named.
  std::vector<Variant> none;
  raise("Close", none);
  // The listener is told only after every handler has run.
  notifier_->changed();
}

}  // namespace ostrella::mailhost
