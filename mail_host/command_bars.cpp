// Command bars, their controls and FindControl.
#include "mail_host/command_bars.h"

#include <algorithm>
#include <cstdint>

#include "platform/ascii.h"
#include "platform/clipboard.h"

namespace ostrella::mailhost {

namespace {

Error invalidCall() { return makeError(Error::Code::kInvalidArgument, "Invalid procedure call or argument"); }
Error deletedObject() { return makeError(Error::Code::kNotFound, "The object has been deleted."); }

// An argument counts as given only when it is present and not an empty Variant, so an omitted
// trailing argument and an explicit empty one behave alike.
bool given(const std::vector<Variant>& args, std::size_t i) { return i < args.size() && !args[i].isEmpty(); }

// A null object becomes an empty Variant, which the caller sees as no object found.
Variant objectVariant(ObjectRef o) { return o ? Variant(std::move(o)) : Variant(); }

// Compares the first eight bytes with the fixed PNG file signature.
bool isPng(std::string_view b) { return b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }
// Only the two leading bytes and the length are checked.
bool isBmp(std::string_view b) { return b.size() >= 26 && b.substr(0, 2) == "BM"; }

// Reads four bytes from position at as a little-endian unsigned value: bytes 01 02 03 04 give
// 0x04030201. The caller must keep at + 3 within the string.
std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
// Two-byte little-endian read; the caller must keep at + 1 within the string.
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
// Appends v as four little-endian bytes, the inverse of le32.
void putLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A clipboard bitmap is a device-independent bitmap (CF_DIB: header,
// colour table, pixels) or already a whole file; the window takes files, so
// a DIB gets the 14-byte file header in front.
Result<std::string> bitmapFile(std::string bytes) {
  // Bytes already in a file format pass through unchanged.
  if (isPng(bytes) || isBmp(bytes)) return bytes;
  // 40 bytes is the smallest header accepted below, and this length also keeps the reads at
  // offsets 14, 16 and 32 in range.
  if (bytes.size() < 40) return makeError(Error::Code::kInvalidArgument, "The clipboard's bitmap is not a picture.");
  const std::uint32_t headerSize = le32(bytes, 0);
  // Only the 40, 108 and 124-byte info headers are accepted.
  if (headerSize != 40 && headerSize != 108 && headerSize != 124)
    return makeError(Error::Code::kInvalidArgument, "The clipboard's bitmap is not a picture.");
  const std::uint16_t bitCount = le16(bytes, 14);
  const std::uint32_t compression = le32(bytes, 16);
  std::uint32_t colours = le32(bytes, 32);
  // A colour count of zero at 8 bits or fewer means a full table: 8 bits gives 256 entries and 4
  // bits gives 16. Above 8 bits the table stays empty.
  if (colours == 0 && bitCount <= 8) colours = 1u << bitCount;
  // Worked example: a 40-byte header at 8 bits with 256 colours gives 14 + 40 + 1024 = 1078 as the
  // pixel offset in the file. At 24 bits the table is empty and the offset is 54.
  std::uint32_t offset = 14 + headerSize + colours * 4;
  if (headerSize == 40 && compression == 3) offset += 12;  // BI_BITFIELDS masks follow the header
  // The offset without the 14-byte file header must lie within the DIB; otherwise the header and
  // colour table claim more bytes than exist.
  if (offset - 14 > bytes.size()) return makeError(Error::Code::kInvalidArgument, "The clipboard's bitmap is not a picture.");
  std::string file = "BM";
  // File header after BM: the size of the whole file, four reserved zero bytes, then the pixel
  // offset. With the two-byte BM this makes the 14 bytes counted in offset.
  putLe32(file, static_cast<std::uint32_t>(14 + bytes.size()));
  putLe32(file, 0);
  putLe32(file, offset);
  return file + bytes;
}

// Reads a text, a number or a boolean argument for a property.
template <typename F>
Status setString(const Variant& v, F&& apply) {
  // A conversion failure is returned as is, and apply is not called.
  auto s = v.toString();
  if (!s) return s.error();
  apply(std::move(*s));
  return {};
}

}  // namespace

// Positions 0 to 3 are Type, Id, Tag and Visible; any later arguments are ignored here. The first
// argument that fails to convert ends the call with its error, and no partial criteria are
// returned.
Result<FindCriteria> findCriteriaOf(const std::vector<Variant>& args) {
  FindCriteria c;
  if (given(args, 0)) {
    auto t = args[0].toInt32();
    if (!t) return t.error();
    c.type = *t;
  }
  if (given(args, 1)) {
    auto id = args[1].toInt32();
    if (!id) return id.error();
    c.id = *id;
  }
  if (given(args, 2)) {
    auto tag = args[2].toString();
    if (!tag) return tag.error();
    c.tag = std::move(*tag);
  }
  if (given(args, 3)) {
    auto v = args[3].toBool();
    if (!v) return v.error();
    c.visibleOnly = *v;
  }
  return c;
}

// ---------------------------------------------------------------- control

std::shared_ptr<CommandBarControl> CommandBarControl::create(NotifierRef notifier, int type, int id,
                                                             std::string parameter, bool temporary) {
  // The constructor is private, so controls are made only here. A popup's list takes c as its
  // parent, which can be done only once c exists as a shared owner.
  std::shared_ptr<CommandBarControl> c(new CommandBarControl(std::move(notifier), type, id, std::move(parameter), temporary));
  if (type == kControlPopup) c->controls_ = std::make_shared<CommandBarControls>(c->notifier_, c);
  return c;
}

CommandBarControl::CommandBarControl(NotifierRef notifier, int type, int id, std::string parameter, bool temporary)
    : notifier_(std::move(notifier)), type_(type), id_(id), parameter_(std::move(parameter)), temporary_(temporary) {
  // Members are registered once, at construction. The lambdas capture this, so they work only
  // while the control lives.
  addMembers();
}

void CommandBarControl::addMembers() {
  // A property that the window shows: setting it to a new value redraws.
  auto text = [this](const char* name, std::string CommandBarControl::*field) {
    addProperty(
        name, [this, field]() -> Result<Variant> { return Variant(this->*field); },
        [this, field](const Variant& v) {
          return setString(v, [this, field](std::string s) {
            if (this->*field == s) return;
            this->*field = std::move(s);
            notifier_->changed();
          });
        });
  };
  // Same pattern for booleans: a value that does not convert fails without changing anything, and
  // an equal value sends no notice.
  auto flag = [this](const char* name, bool CommandBarControl::*field) {
    addProperty(
        name, [this, field]() -> Result<Variant> { return Variant(this->*field); },
        [this, field](const Variant& v) -> Status {
          auto b = v.toBool();
          if (!b) return b.error();
          if (this->*field != *b) {
            this->*field = *b;
            notifier_->changed();
          }
          return {};
        });
  };
  // Type and Id have getters only, so they are read-only.
  addProperty("Type", [this]() -> Result<Variant> { return Variant(std::int32_t{type_}); });
  addProperty("Id", [this]() -> Result<Variant> { return Variant(std::int32_t{id_}); });
  text("Caption", &CommandBarControl::caption_);
  text("Tag", &CommandBarControl::tag_);
  text("TooltipText", &CommandBarControl::tooltip_);
  text("Parameter", &CommandBarControl::parameter_);
  addProperty(
      "Style", [this]() -> Result<Variant> { return Variant(std::int32_t{style_}); },
      [this](const Variant& v) -> Status {
        auto s = v.toInt32();
        if (!s) return s.error();
        // Only 0 to 3 are accepted; for example, 4 fails with invalid call and leaves the style as
        // it was.
        if (*s < kStyleAutomatic || *s > kStyleIconAndCaption) return invalidCall();
        if (style_ != *s) {
          style_ = *s;
          notifier_->changed();
        }
        return {};
      });
  addProperty(
      "FaceId", [this]() -> Result<Variant> { return Variant(std::int32_t{faceId_}); },
      [this](const Variant& v) -> Status {
        auto f = v.toInt32();
        if (!f) return f.error();
        // Negative face ids are refused; 0, the default, is allowed.
        if (*f < 0) return invalidCall();
        if (faceId_ != *f) {
          faceId_ = *f;
          notifier_->changed();
        }
        return {};
      });
  flag("Enabled", &CommandBarControl::enabled_);
  flag("Visible", &CommandBarControl::visible_);
  flag("BeginGroup", &CommandBarControl::beginGroup_);
  addProperty("Index", [this]() -> Result<Variant> { return Variant(std::int32_t{index()}); });
  // Parent is the bar or popup owning the list this control is in. A control in no list, or whose
  // parent is gone, gives an empty Variant.
  addProperty("Parent", [this]() -> Result<Variant> {
    auto owner = owner_.lock();
    return objectVariant(owner ? owner->parent() : nullptr);
  });
  addProperty("Temporary", [this]() -> Result<Variant> { return Variant(temporary_); });
  // Delete accepts one optional argument and ignores it.
  addMethod("Delete", 0, 1, [this](std::vector<Variant>&) -> Result<Variant> {
    remove();
    return Variant();
  });
  addMethod("Execute", 0, 0, [this](std::vector<Variant>&) -> Result<Variant> {
    execute();
    return Variant();
  });
  // Popups stop here: they get Controls but no Picture or PasteFace, and buttons get the reverse.
  if (type_ == kControlPopup) {
    addProperty("Controls", [this]() -> Result<Variant> { return Variant(ObjectRef(controls_)); });
    return;
  }
  addProperty(
      "Picture", [this]() -> Result<Variant> { return Variant(picture_); },
      [this](const Variant& v) -> Status {
        auto bytes = v.toString();
        if (!bytes) return bytes.error();
        // The text conversion carries the image bytes; setPicture then refuses anything that is
        // neither PNG nor BMP.
        return setPicture(std::move(*bytes));
      });
  addMethod("PasteFace", 0, 0, [this](std::vector<Variant>&) -> Result<Variant> {
    auto st = pasteFace();
    if (!st) return st.error();
    return Variant();
  });
}

Result<Variant> CommandBarControl::invoke(std::string_view member, std::vector<Variant>& args) {
  // Checked before dispatch, so every member, getters included, fails once the control is deleted.
  if (deleted_) return deletedObject();
  return ModelObject::invoke(member, args);
}

int CommandBarControl::index() const {
  auto owner = owner_.lock();
  // indexOf scans the owner's list, so the value follows insertions and deletions made before this
  // control.
  return (owner && !deleted_) ? owner->indexOf(this) : 0;
}

bool CommandBarControl::execute() {
  if (deleted_ || type_ == kControlPopup) return false;
  // CancelDefault starts false. Handlers get the vector by reference and may set element 1, which
  // is read back afterwards; a value that does not convert reads as false.
  std::vector<Variant> args{Variant(ObjectRef(shared_from_this())), Variant(false)};
  raise("Click", args);
  return args[1].toBool().valueOr(false);
}

Status CommandBarControl::setPicture(std::string bytes) {
  // Popups are refused here as well as by lacking the Picture member, so a direct C++ call on a
  // popup also fails.
  if (type_ != kControlButton) return invalidCall();
  if (!isPng(bytes) && !isBmp(bytes)) return makeError(Error::Code::kInvalidArgument, "Invalid picture");
  if (picture_ != bytes) {
    picture_ = std::move(bytes);
    notifier_->changed();
  }
  return {};
}

Status CommandBarControl::pasteFace() {
  if (type_ != kControlButton) return invalidCall();
  auto clipboard = Clipboard::open();
  if (!clipboard) return clipboard.error();
  auto bitmap = (*clipboard)->bitmap();
  if (!bitmap) return bitmap.error();
  // The clipboard was opened and read but held no bitmap.
  if (!*bitmap) return makeError(Error::Code::kNotFound, "The clipboard holds no picture.");
  // A clipboard DIB gets a file header here, so setPicture's PNG or BMP check accepts it.
  auto file = bitmapFile(std::move(**bitmap));
  if (!file) return file.error();
  return setPicture(std::move(*file));
}

void CommandBarControl::remove() {
  // A second removal does nothing and sends no second notice.
  if (deleted_) return;
  // The owner's list holds the control as a shared owner; erasing it takes the control out of what
  // the window draws, and deleted_ then makes every member fail.
  if (auto owner = owner_.lock()) owner->erase(this);
  deleted_ = true;
  notifier_->changed();
}

bool CommandBarControl::matches(const FindCriteria& c) const {
  // Each unset criterion matches anything. The tag is compared exactly, case included, unlike the
  // caption lookup in Item.
  if (c.type && *c.type != type_) return false;
  if (c.id && *c.id != id_) return false;
  if (c.tag && *c.tag != tag_) return false;
  if (c.visibleOnly && !visible_) return false;
  return true;
}

// ---------------------------------------------------------------- controls

CommandBarControls::CommandBarControls(NotifierRef notifier, std::weak_ptr<automation::Object> parent)
    : notifier_(std::move(notifier)), parent_(std::move(parent)) {
  // Count reads the live list, so it follows every Add and Delete.
  addProperty("Count", [this]() -> Result<Variant> { return Variant(static_cast<std::int32_t>(items_.size())); });
  addMethod("Item", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
    // By place or by caption, as the mail program allows.
    if (args[0].type() == Variant::Type::kString) {
      // By text: the first control whose caption equals the argument without regard to ASCII case.
      // No match is an invalid call.
      for (const auto& c : items_)
        if (ascii::equalsIgnoreCase(c->caption(), args[0].asString())) return Variant(ObjectRef(c));
      return invalidCall();
    }
    auto i = args[0].toInt32();
    if (!i) return i.error();
    // Numbers count from 1: with three controls, Item(1) is the first and Item(4) fails.
    if (*i < 1 || *i > static_cast<std::int32_t>(items_.size())) return invalidCall();
    return Variant(ObjectRef(items_[static_cast<std::size_t>(*i - 1)]));
  });
  addMethod("Add", 0, 5, [this](std::vector<Variant>& args) -> Result<Variant> {
    // Defaults are a button with id 1, no parameter, appended at the end, not temporary. Omitted
    // arguments keep them; type and position are checked by add.
    int type = kControlButton, id = 1;
    std::string parameter;
    std::optional<int> before;
    bool temporary = false;
    if (given(args, 0)) {
      auto t = args[0].toInt32();
      if (!t) return t.error();
      type = *t;
    }
    if (given(args, 1)) {
      auto i = args[1].toInt32();
      if (!i) return i.error();
      id = *i;
    }
    if (given(args, 2)) {
      auto p = args[2].toString();
      if (!p) return p.error();
      parameter = std::move(*p);
    }
    if (given(args, 3)) {
      auto b = args[3].toInt32();
      if (!b) return b.error();
      before = *b;
    }
    if (given(args, 4)) {
      auto t = args[4].toBool();
      if (!t) return t.error();
      temporary = *t;
    }
    auto c = add(type, id, std::move(parameter), before, temporary);
    if (!c) return c.error();
    return Variant(ObjectRef(*c));
  });
}

Result<std::shared_ptr<CommandBarControl>> CommandBarControls::add(int type, int id, std::string parameter,
                                                                   std::optional<int> before, bool temporary) {
  // Only buttons and popups can be made; any other type number is an invalid call.
  if (type != kControlButton && type != kControlPopup) return invalidCall();
  const int count = static_cast<int>(items_.size());
  // Before may be 1 to count + 1. With two controls, 1 inserts at the front, and 3 appends, the
  // same as leaving it out.
  if (before && (*before < 1 || *before > count + 1)) return invalidCall();
  auto c = CommandBarControl::create(notifier_, type, id, std::move(parameter), temporary);
  // owner_ is weak, so a control does not keep its list alive; index, Parent and Delete go through
  // it.
  c->owner_ = weak_from_this();
  const auto at = before ? items_.begin() + (*before - 1) : items_.end();
  items_.insert(at, c);
  notifier_->changed();
  return c;
}

std::shared_ptr<CommandBarControl> CommandBarControls::find(const FindCriteria& criteria, bool recursive) const {
  for (const auto& c : items_) {
    // Each control is tested before its popup's children, so a matching popup wins over matching
    // controls inside it.
    if (c->matches(criteria)) return c;
    if (recursive && c->controls())
      if (auto inner = c->controls()->find(criteria, true)) return inner;
  }
  return nullptr;
}

int CommandBarControls::indexOf(const CommandBarControl* control) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == control) return static_cast<int>(i + 1);
  return 0;
}

void CommandBarControls::erase(const CommandBarControl* control) {
  // Removes by pointer identity; the list drops its shared owner of the control.
  std::erase_if(items_, [&](const auto& c) { return c.get() == control; });
}

// ---------------------------------------------------------------- bar

std::shared_ptr<CommandBar> CommandBar::create(NotifierRef notifier, std::string name, int position, bool builtIn,
                                               bool temporary) {
  // As with popups, the list's parent is the bar, so the bar must exist as a shared owner before
  // its list is made.
  std::shared_ptr<CommandBar> bar(new CommandBar(std::move(notifier), std::move(name), position, builtIn, temporary));
  bar->controls_ = std::make_shared<CommandBarControls>(bar->notifier_, bar);
  return bar;
}

CommandBar::CommandBar(NotifierRef notifier, std::string name, int position, bool builtIn, bool temporary)
    : notifier_(std::move(notifier)), name_(std::move(name)), position_(position), builtIn_(builtIn), temporary_(temporary) {
  addProperty(
      "Name", [this]() -> Result<Variant> { return Variant(name_); },
      [this](const Variant& v) -> Status {
        auto s = v.toString();
        if (!s) return s.error();
        // Built-in bars keep their names, and an empty name is refused; either case fails with
        // invalid call and leaves the name unchanged.
        if (builtIn_ || s->empty()) return invalidCall();
        if (name_ != *s) {
          name_ = std::move(*s);
          notifier_->changed();
        }
        return {};
      });
  // NameLocal is read-only and always equal to Name.
  addProperty("NameLocal", [this]() -> Result<Variant> { return Variant(name_); });
  addProperty(
      "Visible", [this]() -> Result<Variant> { return Variant(visible_); },
      [this](const Variant& v) -> Status {
        auto b = v.toBool();
        if (!b) return b.error();
        setVisible(*b);
        return {};
      });
  addProperty(
      "Position", [this]() -> Result<Variant> { return Variant(std::int32_t{position_}); },
      [this](const Variant& v) -> Status {
        auto p = v.toInt32();
        if (!p) return p.error();
        return setPosition(*p);
      });
  addProperty("Index", [this]() -> Result<Variant> { return Variant(std::int32_t{index()}); });
  addProperty("BuiltIn", [this]() -> Result<Variant> { return Variant(builtIn_); });
  addProperty("Temporary", [this]() -> Result<Variant> { return Variant(temporary_); });
  addProperty("Controls", [this]() -> Result<Variant> { return Variant(ObjectRef(controls_)); });
  // Takes the same criteria as the collection's FindControl, plus position 4, Recursive. Without
  // Recursive, only the bar's own controls are searched, not those inside popups.
  addMethod("FindControl", 0, 5, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto c = findCriteriaOf(args);
    if (!c) return c.error();
    bool recursive = false;
    if (given(args, 4)) {
      auto r = args[4].toBool();
      if (!r) return r.error();
      recursive = *r;
    }
    return objectVariant(controls_->find(*c, recursive));
  });
  addMethod("Delete", 0, 0, [this](std::vector<Variant>&) -> Result<Variant> {
    auto st = remove();
    if (!st) return st.error();
    return Variant();
  });
}

Result<Variant> CommandBar::invoke(std::string_view member, std::vector<Variant>& args) {
  // Because this check comes first, a second Delete through automation fails with the
  // deleted-object error, even though remove itself would return success.
  if (deleted_) return deletedObject();
  return ModelObject::invoke(member, args);
}

int CommandBar::index() const {
  auto owner = owner_.lock();
  return (owner && !deleted_) ? owner->indexOf(this) : 0;
}

void CommandBar::setVisible(bool visible) {
  // Setting the same value sends no notice.
  if (visible_ == visible) return;
  visible_ = visible;
  notifier_->changed();
}

Status CommandBar::setPosition(int position) {
  // Accepts only kBarLeft to kBarBottom, 0 to 3; other values fail and leave the position
  // unchanged.
  if (position < kBarLeft || position > kBarBottom) return invalidCall();
  if (position_ != position) {
    position_ = position;
    notifier_->changed();
  }
  return {};
}

Status CommandBar::remove() {
  // Called directly a second time, removal succeeds silently.
  if (deleted_) return {};
  // Built-in bars refuse deletion and stay in the list.
  if (builtIn_) return makeError(Error::Code::kInvalidArgument, "Method 'Delete' of object 'CommandBar' failed");
  if (auto owner = owner_.lock()) owner->erase(this);
  deleted_ = true;
  notifier_->changed();
  return {};
}

// ---------------------------------------------------------------- bars

CommandBars::CommandBars(NotifierRef notifier) : notifier_(std::move(notifier)) {
  addProperty("Count", [this]() -> Result<Variant> { return Variant(static_cast<std::int32_t>(bars_.size())); });
  addMethod("Item", 1, 1, [this](std::vector<Variant>& args) -> Result<Variant> {
    if (args[0].type() == Variant::Type::kString) {
      // Names are matched without regard to ASCII case; no match is an invalid call.
      if (auto bar = byName(args[0].asString())) return Variant(ObjectRef(bar));
      return invalidCall();
    }
    auto i = args[0].toInt32();
    if (!i) return i.error();
    if (*i < 1 || *i > static_cast<std::int32_t>(bars_.size())) return invalidCall();
    return Variant(ObjectRef(bars_[static_cast<std::size_t>(*i - 1)]));
  });
  addMethod("Add", 0, 4, [this](std::vector<Variant>& args) -> Result<Variant> {
    // The default name counts from the present number of bars: with two bars it is Custom 3. If
    // that name is taken, the default collides and Add fails. For example, after Custom 1 is
    // deleted from Custom 1 and Custom 2, the default is Custom 2 again.
    std::string name = "Custom " + std::to_string(bars_.size() + 1);
    int position = kBarTop;
    bool temporary = false;
    if (given(args, 0)) {
      auto n = args[0].toString();
      if (!n) return n.error();
      name = std::move(*n);
    }
    if (given(args, 1)) {
      auto p = args[1].toInt32();
      if (!p) return p.error();
      position = *p;
    }
    // args[2], MenuBar: a window has one menu bar, its own.
    if (given(args, 3)) {
      auto t = args[3].toBool();
      if (!t) return t.error();
      temporary = *t;
    }
    // Bars added here are never built-in; the position range and name uniqueness are checked by
    // add.
    auto bar = add(std::move(name), position, temporary);
    if (!bar) return bar.error();
    return Variant(ObjectRef(*bar));
  });
  addMethod("FindControl", 0, 4, [this](std::vector<Variant>& args) -> Result<Variant> {
    auto c = findCriteriaOf(args);
    if (!c) return c.error();
    // Searches every bar, always into popups; this form takes no Recursive argument.
    return objectVariant(find(*c));
  });
}

Result<std::shared_ptr<CommandBar>> CommandBars::add(std::string name, int position, bool temporary, bool builtIn) {
  // Names identify bars (Item by name), so two bars never share one.
  if (name.empty() || byName(name)) return invalidCall();
  // A position outside 0 to 3 is refused before anything is created.
  if (position < kBarLeft || position > kBarBottom) return invalidCall();
  auto bar = CommandBar::create(notifier_, std::move(name), position, builtIn, temporary);
  // Weak, so a bar does not keep the collection alive.
  bar->owner_ = weak_from_this();
  bars_.push_back(bar);
  notifier_->changed();
  return bar;
}

std::shared_ptr<CommandBar> CommandBars::byName(std::string_view name) const {
  // Linear scan that returns the first match in list order.
  for (const auto& b : bars_)
    if (ascii::equalsIgnoreCase(b->name(), name)) return b;
  return nullptr;
}

std::shared_ptr<CommandBarControl> CommandBars::find(const FindCriteria& criteria) const {
  // Bars are searched in list order and each one depth first, so a control on an earlier bar wins
  // over one on a later bar.
  for (const auto& b : bars_)
    if (auto c = b->controls()->find(criteria, true)) return c;
  return nullptr;
}

int CommandBars::indexOf(const CommandBar* bar) const {
  // Compared by pointer identity, counting from 1; 0 means the bar is not in the list.
  for (std::size_t i = 0; i < bars_.size(); ++i)
    if (bars_[i].get() == bar) return static_cast<int>(i + 1);
  return 0;
}

void CommandBars::erase(const CommandBar* bar) {
  // Drops the collection's shared owner of the bar; the bar lives on only while others still hold
  // it.
  std::erase_if(bars_, [&](const auto& b) { return b.get() == bar; });
}

}  // namespace ostrella::mailhost
