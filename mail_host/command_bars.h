// The mail window's command bars as an add-in sees them: CommandBars,
// CommandBar, Controls and CommandBarControl (buttons and popups), reached
// by member name; the C++ accessors below are what the window draws from.
// These objects live on the user-interface thread: the add-in and the
// window use them there only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_store/model_object.h"

namespace ostrella::mailhost {

using automation::ObjectRef;
using automation::Variant;

// Tells the window that something it shows has changed. Every object of an
// explorer shares its explorer's notifier.
class ChangeNotifier {
 public:
  // Replaces the function called after each change (empty: none).
  void setListener(std::function<void()> listener) { listener_ = std::move(listener); }
  // Calls the listener, when there is one.
  void changed() const {
    if (listener_) listener_();
  }

 private:
  std::function<void()> listener_;
};
using NotifierRef = std::shared_ptr<ChangeNotifier>;

// Control types (msoControlButton, msoControlPopup).
inline constexpr int kControlButton = 1;
inline constexpr int kControlPopup = 10;
// Button styles (msoButtonAutomatic ... msoButtonIconAndCaption).
inline constexpr int kStyleAutomatic = 0;
inline constexpr int kStyleIcon = 1;
inline constexpr int kStyleCaption = 2;
inline constexpr int kStyleIconAndCaption = 3;
// Bar positions (msoBarLeft, msoBarTop, msoBarRight, msoBarBottom).
inline constexpr int kBarLeft = 0;
inline constexpr int kBarTop = 1;
inline constexpr int kBarRight = 2;
inline constexpr int kBarBottom = 3;

// What FindControl looks for: every criterion given must hold. `visibleOnly`
// leaves hidden controls out (Visible True); Visible False or left out
// searches all, as the mail program's FindControl does.
struct FindCriteria {
  std::optional<int> type;
  std::optional<int> id;
  std::optional<std::string> tag;
  bool visibleOnly = false;
};

// Reads FindControl's optional arguments ([Type], [Id], [Tag], [Visible]);
// an empty Variant is an argument left out.
Result<FindCriteria> findCriteriaOf(const std::vector<Variant>& args);

class CommandBarControls;

// A button or a popup. Members: Type, Id, Caption, Tag, TooltipText, Style,
// FaceId, Enabled, Visible, BeginGroup, Index, Parent, Parameter, Delete,
// Execute; buttons: Picture, PasteFace; popups: Controls. Event
// Click(Ctrl, CancelDefault by reference). After Delete every member fails.
class CommandBarControl : public mailstore::ModelObject,
                          public automation::EventSource,
                          public std::enable_shared_from_this<CommandBarControl> {
 public:
  // Makes a control of `type` (kControlButton or kControlPopup).
  static std::shared_ptr<CommandBarControl> create(NotifierRef notifier, int type, int id, std::string parameter,
                                                   bool temporary);
  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override;

  int type() const { return type_; }
  int id() const { return id_; }
  const std::string& caption() const { return caption_; }
  const std::string& tag() const { return tag_; }
  const std::string& tooltipText() const { return tooltip_; }
  int style() const { return style_; }
  int faceId() const { return faceId_; }
  // The face as image file bytes (PNG or BMP); empty when none was set.
  const std::string& picture() const { return picture_; }
  bool enabled() const { return enabled_; }
  bool visible() const { return visible_; }
  bool beginGroup() const { return beginGroup_; }
  const std::string& parameter() const { return parameter_; }
  bool temporary() const { return temporary_; }
  bool deleted() const { return deleted_; }
  // The place in its parent's controls, from 1; 0 once deleted.
  int index() const;
  // A popup's own controls; nullptr for a button.
  const std::shared_ptr<CommandBarControls>& controls() const { return controls_; }

  // Raises Click(Ctrl, CancelDefault) (a popup raises nothing) and returns
  // CancelDefault as the handlers left it. The window calls this on a click.
  bool execute();
  // Sets the face from image file bytes; fails for bytes that are neither
  // PNG nor BMP, and on a popup.
  Status setPicture(std::string bytes);
  // Sets the face from the clipboard's bitmap; fails when the clipboard is
  // busy or holds none.
  Status pasteFace();
  // Removes the control from its parent (Delete).
  void remove();
  // Whether the control meets `criteria`.
  bool matches(const FindCriteria& criteria) const;

 private:
  friend class CommandBarControls;
  CommandBarControl(NotifierRef notifier, int type, int id, std::string parameter, bool temporary);
  void addMembers();

  NotifierRef notifier_;
  int type_;
  int id_;
  std::string parameter_;
  bool temporary_;
  std::string caption_, tag_, tooltip_, picture_;
  int style_ = kStyleAutomatic;
  int faceId_ = 0;
  bool enabled_ = true, visible_ = true, beginGroup_ = false, deleted_ = false;
  std::shared_ptr<CommandBarControls> controls_;  // popups only
  std::weak_ptr<CommandBarControls> owner_;       // the list holding it
};

// The controls of a bar or popup. Members: Count, Item(i), Add([Type],
// [Id], [Parameter], [Before], [Temporary]).
class CommandBarControls : public mailstore::ModelObject, public std::enable_shared_from_this<CommandBarControls> {
 public:
  // `parent` is the bar or popup the controls belong to.
  CommandBarControls(NotifierRef notifier, std::weak_ptr<automation::Object> parent);

  const std::vector<std::shared_ptr<CommandBarControl>>& items() const { return items_; }
  // The bar or popup these controls belong to (nullptr once it is gone).
  ObjectRef parent() const { return parent_.lock(); }
  // Adds a control of `type` before the `before`-th (from 1), or at the end.
  Result<std::shared_ptr<CommandBarControl>> add(int type = kControlButton, int id = 1, std::string parameter = {},
                                                 std::optional<int> before = std::nullopt, bool temporary = false);
  // The first control meeting `criteria`, depth first into popups when
  // `recursive`; nullptr when none does.
  std::shared_ptr<CommandBarControl> find(const FindCriteria& criteria, bool recursive) const;
  // The place of `control` from 1; 0 when it is not here.
  int indexOf(const CommandBarControl* control) const;
  // Takes `control` out of the list.
  void erase(const CommandBarControl* control);

 private:
  NotifierRef notifier_;
  std::weak_ptr<automation::Object> parent_;
  std::vector<std::shared_ptr<CommandBarControl>> items_;
};

class CommandBars;

// A bar. Members: Name, Visible, Position, Index, Controls, FindControl,
// Delete, NameLocal, BuiltIn, Temporary. After Delete every member fails.
class CommandBar : public mailstore::ModelObject, public std::enable_shared_from_this<CommandBar> {
 public:
  static std::shared_ptr<CommandBar> create(NotifierRef notifier, std::string name, int position, bool builtIn,
                                            bool temporary);
  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override;

  const std::string& name() const { return name_; }
  bool visible() const { return visible_; }
  int position() const { return position_; }
  bool builtIn() const { return builtIn_; }
  bool temporary() const { return temporary_; }
  bool deleted() const { return deleted_; }
  // The place among the bars, from 1; 0 once deleted.
  int index() const;
  const std::shared_ptr<CommandBarControls>& controls() const { return controls_; }
  void setVisible(bool visible);
  // Sets the position (kBarLeft ... kBarBottom); fails for another value.
  Status setPosition(int position);
  // Removes the bar (Delete); a built-in bar cannot be deleted.
  Status remove();

 private:
  friend class CommandBars;
  CommandBar(NotifierRef notifier, std::string name, int position, bool builtIn, bool temporary);

  NotifierRef notifier_;
  std::string name_;
  int position_;
  bool builtIn_, temporary_;
  bool visible_ = false, deleted_ = false;
  std::shared_ptr<CommandBarControls> controls_;
  std::weak_ptr<CommandBars> owner_;
};

// The bars of a window. Members: Count, Item(index or name), Add(Name,
// [Position], [MenuBar], [Temporary]), FindControl([Type], [Id], [Tag],
// [Visible]).
class CommandBars : public mailstore::ModelObject, public std::enable_shared_from_this<CommandBars> {
 public:
  explicit CommandBars(NotifierRef notifier);

  const std::vector<std::shared_ptr<CommandBar>>& bars() const { return bars_; }
  // Adds a bar (hidden, as new bars start) at the end.
  Result<std::shared_ptr<CommandBar>> add(std::string name, int position = kBarTop, bool temporary = false,
                                          bool builtIn = false);
  // The bar named `name` (without regard to case); nullptr when none is.
  std::shared_ptr<CommandBar> byName(std::string_view name) const;
  // The first control on any bar meeting `criteria`, depth first; nullptr
  // when none does.
  std::shared_ptr<CommandBarControl> find(const FindCriteria& criteria) const;
  int indexOf(const CommandBar* bar) const;
  void erase(const CommandBar* bar);

 private:
  NotifierRef notifier_;
  std::vector<std::shared_ptr<CommandBar>> bars_;
};

}  // namespace ostrella::mailhost
