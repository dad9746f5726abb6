/*
 * Shows a tray icon with a menu by exporting a StatusNotifierItem on the session bus, with a GTK
 * status icon standing in while no watcher runs. set stores the options, decodes the icon, builds
 * both menus and, the first time, starts the bus side; once the item is served it also signals
 * hosts to read the properties again. Bus callbacks arrive later on the GLib main loop and switch
 * between the two icons. Input from either icon meets in click, menu_chosen and menu_shown, which
 * call the handlers in options_. No lock guards this state, so calls belong on that loop's thread.
 */
#include "webshell/tray_gtk.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"

namespace webshell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// The names and types declared here are what on_method and on_property must answer: a property
// added to this text needs a branch in on_property that returns a variant of the same type. Every
// property is read-only, which is why the vtable in start has no setter.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// Shared by every tray in the process, so that each one started gets a bus name of its own.
std::atomic<int> item_count{0};

// One ARGB32 image in network byte order, as the item's pixmaps carry it.
struct Pixmap {
  // A width of 0 marks an image that could not be made; take_icon leaves such an entry out.
  int width = 0;
  int height = 0;
  std::vector<guint8> argb;
};

// Scales source to size by size and reorders its bytes. The source stays the caller's; the
// intermediate images are released here.
Pixmap pixmap_of(GdkPixbuf* source, int size) {
  Pixmap out;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
  if (!scaled) return out;
  // gdk_pixbuf_add_alpha returns a new image, while an image that already has alpha is used as it
  // is. From here on a pixel is four bytes wide in both cases, which the loop below relies on.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? scaled : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  out.width = gdk_pixbuf_get_width(rgba);
  out.height = gdk_pixbuf_get_height(rgba);
  out.argb.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    // Rows are found by the stride and not by width * 4, because a pixbuf may pad its rows.
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < out.width; ++x) {
      const guint8* p = row + x * 4;
      // From RGBA to ARGB: a pixel stored as 10, 20, 30, 255 goes out as 255, 10, 20, 30.
      out.argb.insert(out.argb.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  // Released only when it is a second image; otherwise rgba and scaled are the same object and
  // would lose two references.
  if (rgba != scaled) g_object_unref(rgba);
  g_object_unref(scaled);
  return out;
}

// The builder gets the full array type up front, so an empty vector still ends as a valid empty
// a(iiay). on_property uses that for the pixmaps the item does not have.
GVariant* pixmaps_variant(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    // The @ takes the byte array as a finished variant, and the tuple takes over its floating
    // reference, so bytes needs no unref.
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// Holds its own reference to the GObjects it keeps, except the borrowed children_. Its raw address
// is the user data of the bus, menu and icon callbacks, so it has to stay in one place for its
// whole life.
class Tray final : public GtkTray {
 public:
  explicit Tray(std::filesystem::path icon_dir) : icon_dir_(std::move(icon_dir)) {}

  // The watch and the name go first because their callbacks use this tray. The session connection
  // is shared within the process, so giving up our reference would not end the object
  // registration; that needs its own call while bus_ is still held. An id of 0 means the step was
  // never reached.
  ~Tray() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (owner_) g_bus_unown_name(owner_);
    if (bus_ && registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (bus_) g_object_unref(bus_);
    if (server_) g_object_unref(server_);
    if (root_) g_object_unref(root_);
    drop_status_icon();
    if (gtk_menu_) {
      gtk_widget_destroy(gtk_menu_);
      g_object_unref(gtk_menu_);
    }
    if (pixbuf_) g_object_unref(pixbuf_);
  }

  base::Result<void> set(std::shared_ptr<TrayOptions> options) override {
    // Comes before the steps below, since take_icon and rebuild_menus read options_ and not the
    // argument.
    options_ = std::move(options);
    TRY(take_icon());
    rebuild_menus(/*in_place=*/false);
    if (!started_) start();
    // Both are set only when start managed to export the item; without that there is no object to
    // signal from. The signals carry no values: a host answers them by reading the properties
    // again.
    if (bus_ && registration_) {
      emit("NewIcon");
      emit("NewTitle");
      emit("NewToolTip");
    }
    if (status_icon_) style_status_icon();
    return {};
  }

  base::Result<void> set_menu(std::vector<TrayItem> items) override {
    if (!options_) return base::fail("no tray icon");
    // Compared before the move on the next line replaces the old list. The new list is written
    // into the shared options object, so whoever holds the result of options() sees it too.
    const bool same_shape = same_items(items);
    options_->menu = std::move(items);
    rebuild_menus(same_shape);
    return {};
  }

  std::shared_ptr<TrayOptions> options() const override { return options_; }

 private:
  // Position by position, ids and kinds must match; labels, enabled states and marks may differ.
  // Going from "open", "quit" to "quit", "open" is a new shape, while a renamed "open" is not.
  bool same_items(const std::vector<TrayItem>& items) const {
    if (!options_ || items.size() != options_->menu.size()) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].id != options_->menu[i].id || items[i].kind != options_->menu[i].kind) return false;
    }
    return true;
  }

  // Turns the PNG in the options into three things: pixbuf_ for the status icon, pixmaps_ for the
  // bus, and files on disk for hosts that look icons up by name.
  base::Result<void> take_icon() {
    if (pixbuf_) g_object_unref(pixbuf_);
    pixbuf_ = nullptr;
    pixmaps_.clear();
    // Everything from the previous icon is cleared first and a stock theme name put in its place.
    // That name stays in use when the options hold no PNG, and until both icon files are written.
    icon_name_ = "audio-input-microphone";
    theme_path_.clear();
    if (options_->icon_png.empty()) return {};
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    bool loaded = gdk_pixbuf_loader_write(loader, options_->icon_png.data(), options_->icon_png.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
    if (loaded) {
      pixbuf_ = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the image it returns, so the tray takes its own reference before the
      // loader is released.
      if (pixbuf_) g_object_ref(pixbuf_);
    } else {
      // A failed write skips the close in the condition above, yet a loader has to be closed
      // before its last reference goes. The first error is already kept, so this call reports
      // none.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    if (!pixbuf_) {
      // The loader can finish without an error and still hold no image, in which case error is
      // null.
      std::string why = error ? error->message : "no image";
      if (error) g_error_free(error);
      return base::fail("tray icon: {}", why);
    }
    // Three sizes let a host pick one near its panel's height. They are all scaled from the full
    // image and not from one another.
    for (int size : {22, 32, 48}) {
      if (Pixmap p = pixmap_of(pixbuf_, size); p.width > 0) pixmaps_.push_back(std::move(p));
    }
    // A host that looks the name up finds the file directly in the theme path
    // or in the hicolor layout under it.
    const std::string bytes(options_->icon_png.begin(), options_->icon_png.end());
    const std::string file = std::string(kTrayIconName) + ".png";
    const int w = gdk_pixbuf_get_width(pixbuf_);
    const int h = gdk_pixbuf_get_height(pixbuf_);
    // The directory is named after the image's real size: a 64 by 64 PNG goes to
    // hicolor/64x64/apps.
    const auto themed = icon_dir_ / "hicolor" / fmt::format("{}x{}", w, h) / "apps" / file;
    std::error_code ec;
    std::filesystem::create_directories(themed.parent_path(), ec);
    TRY(base::atomic_write(icon_dir_ / file, bytes));
    TRY(base::atomic_write(themed, bytes));
    // Switched over only after both writes, so the name and path are not announced before the
    // files exist.
    icon_name_ = kTrayIconName;
    theme_path_ = icon_dir_.string();
    return {};
  }

  // The bus name, the item object and the watch on the host's watcher.
  void start() {
    // Set before the first attempt, so a start that fails is not tried again by a later set; the
    // status icon stands in from then on.
    started_ = true;
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      base::log_line(
          fmt::format("tray: no session bus ({}); {}", error ? error->message : "unknown", stand_in_words()));
      if (error) g_error_free(error);
      show_status_icon();
      return;
    }
    // Parsed once and kept for the life of the process, as registered objects go on using the
    // interface description.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Tray::on_method, &Tray::on_property, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(bus_, kTrayItemPath, info->interfaces[0], &vtable, this, nullptr, &error);
    if (!registration_) {
      base::log_line(fmt::format("tray: cannot serve the tray item ({})", error ? error->message : "unknown"));
      if (error) g_error_free(error);
      // Returning here leaves registration_ at 0 and the name unclaimed, so set emits no signals
      // and register_with_watcher has nothing to announce.
      show_status_icon();
      return;
    }
    server_ = dbusmenu_server_new(kTrayMenuPath);
    // On the first set the menus are built before the server exists, so rebuild_menus could not
    // hand the root over; it is done here instead.
    if (root_) dbusmenu_server_set_root(server_, root_);
    // The process id and the counter make the name unique on the bus: the first tray of process
    // 4321 gets org.kde.StatusNotifierItem-4321-1.
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++item_count);
    owner_ = g_bus_own_name_on_connection(
        bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<Tray*>(self)->name_owned_ = true;
          static_cast<Tray*>(self)->register_with_watcher();
        },
        nullptr, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          auto* tray = static_cast<Tray*>(self);
          tray->watched_ = true;
          tray->drop_status_icon();
          tray->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* tray = static_cast<Tray*>(self);
          // Logs the first time no watcher is found and again whenever one that was present goes
          // away, but not on a repeated report of the same absence.
          if (tray->watched_ || !tray->told_unwatched_) {
            base::log_line(fmt::format("tray: no StatusNotifier host on the session bus; {}", stand_in_words()));
            tray->told_unwatched_ = true;
          }
          tray->watched_ = false;
          tray->show_status_icon();
        },
        this, nullptr);
  }

  // Called from both the name and the watch callback, which can come in either order. The first
  // finds one flag still false and returns; the second makes the call.
  void register_with_watcher() {
    if (!watched_ || !name_owned_ || !bus_) return;
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
            return;
          }
          base::log_line(
              fmt::format("tray: the StatusNotifier host refused the item ({})", error ? error->message : "unknown"));
          if (error) g_error_free(error);
        },
        nullptr);
  }

  // Broadcasts without arguments, which fits NewIcon, NewTitle and NewToolTip; NewStatus declares
  // a string and could not be sent this way. The caller must have checked bus_.
  void emit(const char* signal) {
    g_dbus_connection_emit_signal(bus_, nullptr, kTrayItemPath, kItemInterface, signal, nullptr, nullptr);
  }

  void click(MouseButton button) {
    auto options = options_;  // the handler may replace the tray
    if (options && options->on_icon) options->on_icon({TrayIconKind::Click, button, ButtonState::Up});
  }

  // Both menus end here. The callers pass a C string, so id is a temporary copy that outlives the
  // menu item, even when the handler replaces the menu.
  void menu_chosen(const std::string& id) {
    // The local copy keeps the handler itself alive while it runs, should it call set and so
    // replace options_.
    auto options = options_;
    if (options && options->on_menu) options->on_menu(id);
  }

  // Runs before a menu appears, from the bus menu's about-to-show signal and from popup_gtk_menu,
  // which gives the handler a chance to refresh the items through set_menu.
  void menu_shown() {
    auto options = options_;
    if (options && options->on_menu_shown) options->on_menu_shown();
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<Tray*>(self);
    // The reply goes out first, so the host does not wait for a handler or a menu. Every method
    // gets this empty reply, including Scroll, which has no further effect.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view name = method;
    if (name == "Activate") {
      tray->click(MouseButton::Left);
    } else if (name == "SecondaryActivate") {
      tray->click(MouseButton::Middle);
    } else if (name == "ContextMenu") {
      // The click happened in the host's process, so there is no button or event time to pass on.
      // The coordinates the host sends are not used.
      tray->popup_gtk_menu(0, GDK_CURRENT_TIME);
    }
  }

  // Values are read from the members at the moment of the call, so set has only to change them and
  // emit a signal. The tooltip text serves both as Title and as the heading of ToolTip.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer self) {
    auto* tray = static_cast<Tray*>(self);
    const std::string_view name = property;
    const std::string title = tray->options_ ? tray->options_->tooltip : "";
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(tray->options_ ? tray->options_->id.c_str() : "");
    if (name == "Title") return g_variant_new_string(title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconThemePath") return g_variant_new_string(tray->theme_path_.c_str());
    if (name == "IconName") return g_variant_new_string(tray->icon_name_.c_str());
    if (name == "IconPixmap") return pixmaps_variant(tray->pixmaps_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps_variant({});
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
      return g_variant_new_string("");
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", tray->icon_name_.c_str(), pixmaps_variant({}), title.c_str(), "");
    }
    // False tells the host that a primary click should call Activate and not just open the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kTrayMenuPath);
    // GDBus expects an error to be set whenever a getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // The bus menu and the XEmbed icon's menu, from the options' items. In place:
  // the items keep their ids and kinds, so only their texts and marks change.
  void rebuild_menus(bool in_place) {
    const auto& items = options_->menu;
    if (in_place && root_) {
      // The menu item objects stay, along with the ids and handlers attached to them, so a bus
      // menu that is open can be updated without being replaced. children_ follows the order of
      // the items.
      for (std::size_t i = 0; i < items.size() && i < children_.size(); ++i) describe(children_[i], items[i]);
    } else {
      DbusmenuMenuitem* root = dbusmenu_menuitem_new();
      g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                       G_CALLBACK(+[](DbusmenuMenuitem*, gpointer self) -> gboolean {
                         static_cast<Tray*>(self)->menu_shown();
                         return FALSE;
                       }),
                       this);
      std::vector<DbusmenuMenuitem*> children;
      for (const auto& item : items) {
        DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
        describe(mi, item);
        if (!item.id.empty()) {
          // The handlers are plain function pointers and cannot capture, so the id travels on the
          // item as a copy that is freed with it. A separator has an empty id and gets no handler.
          g_object_set_data_full(G_OBJECT(mi), "orvel-id", g_strdup(item.id.c_str()), g_free);
          g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                           G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer self) {
                             auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "orvel-id"));
                             if (id) static_cast<Tray*>(self)->menu_chosen(id);
                           }),
                           this);
        }
        dbusmenu_menuitem_child_append(root, mi);
        children.push_back(mi);
        g_object_unref(mi);  // the root holds it
      }
      // The server moves to the new root before the old one is released. root_ and children_ then
      // change together, since the children are held only through their root.
      if (server_) dbusmenu_server_set_root(server_, root);
      if (root_) g_object_unref(root_);
      root_ = root;
      children_ = std::move(children);
    }
    rebuild_gtk_menu();
  }

  // An empty id makes a separator whatever the kind says. Nothing is ever unset here: an update in
  // place keeps ids and kinds, so an item cannot change from a check mark to plain text.
  static void describe(DbusmenuMenuitem* mi, const TrayItem& item) {
    if (item.id.empty()) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      return;
    }
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
    dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
    if (item.kind == TrayItemKind::Check) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
      dbusmenu_menuitem_property_set_int(
          mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
          item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
  }

  // Always builds a new GTK menu, even when the bus menu was updated in place.
  void rebuild_gtk_menu() {
    GtkWidget* old = gtk_menu_;
    gtk_menu_ = gtk_menu_new();
    // A new widget starts with a floating reference; sinking it makes the tray an owner, and that
    // reference is given up in the destructor or the idle callback below.
    g_object_ref_sink(gtk_menu_);
    for (const auto& item : options_->menu) {
      GtkWidget* mi = nullptr;
      if (item.id.empty()) {
        mi = gtk_separator_menu_item_new();
      } else if (item.kind == TrayItemKind::Check) {
        mi = gtk_check_menu_item_new_with_label(item.label.c_str());
        // Before the handler is connected: setting the mark activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), item.checked);
      } else {
        mi = gtk_menu_item_new_with_label(item.label.c_str());
      }
      gtk_widget_set_sensitive(mi, item.enabled);
      if (!item.id.empty()) {
        g_object_set_data_full(G_OBJECT(mi), "orvel-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "orvel-id"));
                           if (id) static_cast<Tray*>(self)->menu_chosen(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu_), mi);
    }
    gtk_widget_show_all(gtk_menu_);
    // The first build has nothing to retire. The idle callback gets the old menu and not the tray,
    // so it can still run after the tray is gone.
    if (!old) return;
    // A replaced menu goes once the current event is done: its item may be the
    // one whose handler replaced it.
    g_idle_add(
        [](gpointer data) -> gboolean {
          gtk_widget_destroy(GTK_WIDGET(data));
          g_object_unref(data);
          return G_SOURCE_REMOVE;
        },
        old);
  }

  // What stands in for the item: an XEmbed icon, which only an X11 tray can show.
  static const char* stand_in_words() {
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) return "Orvel offers an XEmbed tray icon instead";
    return "no tray icon shows on this display; Settings \u203a System holds the tray menu's items";
  }

// The XEmbed tray icon is GTK's deprecated status icon: the one way GTK 3 still
// offers to sit in an XEmbed tray.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  void popup_gtk_menu(guint button, guint32 time) {
    // Comes before gtk_menu_ is read, because the handler may call set_menu and put a new menu
    // there; the one popped up is then the new one.
    menu_shown();
    if (!gtk_menu_) return;
    // With a status icon the menu opens beside it. Without one, as when a host asks through the
    // bus, GTK places it at the pointer.
    if (status_icon_) {
      gtk_menu_popup(GTK_MENU(gtk_menu_), nullptr, nullptr, gtk_status_icon_position_menu, status_icon_, button, time);
    } else {
      gtk_menu_popup(GTK_MENU(gtk_menu_), nullptr, nullptr, nullptr, nullptr, button, time);
    }
  }

  void show_status_icon() {
    // The watcher can be reported absent more than once, so a second call must not create a second
    // icon.
    if (status_icon_) return;
    status_icon_ =
        pixbuf_ ? gtk_status_icon_new_from_pixbuf(pixbuf_) : gtk_status_icon_new_from_icon_name(icon_name_.c_str());
    gtk_status_icon_set_name(status_icon_, options_ ? options_->id.c_str() : "main");
    style_status_icon();
    g_signal_connect(
        status_icon_, "activate",
        G_CALLBACK(+[](GtkStatusIcon*, gpointer self) { static_cast<Tray*>(self)->click(MouseButton::Left); }), this);
    g_signal_connect(status_icon_, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint button, guint time, gpointer self) {
                       static_cast<Tray*>(self)->popup_gtk_menu(button, time);
                     }),
                     this);
    g_signal_connect(status_icon_, "button-release-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
                       // Only the middle button is handled here. The others are passed on, so that
                       // GTK still raises "activate" and "popup-menu" for them.
                       if (event->button != 2) return FALSE;
                       static_cast<Tray*>(self)->click(MouseButton::Middle);
                       return TRUE;
                     }),
                     this);
    gtk_status_icon_set_visible(status_icon_, TRUE);
  }

  void style_status_icon() {
    // Does nothing until both the icon and the options exist. Without a pixbuf the image already
    // on the icon stays.
    if (!status_icon_ || !options_) return;
    if (pixbuf_) gtk_status_icon_set_from_pixbuf(status_icon_, pixbuf_);
    gtk_status_icon_set_title(status_icon_, options_->tooltip.c_str());
    gtk_status_icon_set_tooltip_text(status_icon_, options_->tooltip.c_str());
  }

  void drop_status_icon() {
    // Allows the destructor and the watch callback to call this whether or not an icon is shown.
    if (!status_icon_) return;
    gtk_status_icon_set_visible(status_icon_, FALSE);
    // Removes the handlers by their user data, so that none can reach this tray if GTK keeps the
    // icon alive a little longer.
    g_signal_handlers_disconnect_by_data(status_icon_, this);
    g_object_unref(status_icon_);
    status_icon_ = nullptr;
  }
#pragma GCC diagnostic pop

  std::filesystem::path icon_dir_;
  std::shared_ptr<TrayOptions> options_;
  // Null when the options hold no PNG or it could not be decoded; the status icon is then made
  // from icon_name_.
  GdkPixbuf* pixbuf_ = nullptr;
  std::vector<Pixmap> pixmaps_;
  std::string icon_name_;
  std::string theme_path_;
  // Means that start was tried, not that it succeeded; registration_ tells whether the item is
  // served.
  bool started_ = false;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  std::string bus_name_;
  // Set once the bus grants the name and not reset, so a watcher that returns later needs only
  // watched_ to be registered with again.
  bool name_owned_ = false;
  bool watched_ = false;
  bool told_unwatched_ = false;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::vector<DbusmenuMenuitem*> children_;  // held by root_
  // Owned through the sunk reference, and replaced as a whole by rebuild_gtk_menu.
  GtkWidget* gtk_menu_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
};

}  // namespace

// Touches neither the bus nor the disk: the icon, the menus and the bus name come with the first
// set.
std::unique_ptr<GtkTray> GtkTray::create(const std::filesystem::path& icon_dir) {
  return std::make_unique<Tray>(icon_dir);
}

}  // namespace webshell
