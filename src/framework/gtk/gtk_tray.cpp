/*
 * Puts icons in the desktop's tray by serving one D-Bus object per icon and answering the host's
 * reads and clicks. TrayIcons::show stores the icon under its id, then takes it off the bus,
 * announces the change or connects it, depending on its visibility and whether it already has a
 * connection. Connecting opens the bus, registers the object and only then tells the watcher.
 * Property reads are answered from the stored TrayIcon, so its fields must be replaced before a
 * change is announced.
 */
#include "framework/gtk/gtk_tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "framework/gtk/gtk_menus.h"

namespace tavro::fw::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Must equal the interface name in kItemXml: the object is registered under the XML's name, while
// announce_change sends its signals under this one.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// How long a call to the bus may take before the desktop counts as without
// a tray.
constexpr int kBusTimeoutMs = 2000;

// The types declared here bind on_get, which must return a value of exactly the declared type for
// each property.
constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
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
</node>)xml";

GDBusInterfaceInfo* item_interface() {
  // Parsed once and kept for the life of the process, so reconnecting or adding an icon reuses the
  // same description.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

// The protocol's pixmaps: ARGB32 in network byte order.
GVariant* pixmaps(const std::shared_ptr<const Image>& image) {
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a(iiay)"));
  if (image) {
    std::vector<std::uint8_t> argb(image->rgba.size());
    // Alpha moves from last to first: the bytes 10 20 30 255 become 255 10 20 30. Going byte by
    // byte gives the same order on any machine. The bound skips an incomplete last pixel: of 7
    // bytes, the first 4 are converted and the other 3 stay zero.
    for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
      argb[i] = image->rgba[i + 3];
      argb[i + 1] = image->rgba[i];
      argb[i + 2] = image->rgba[i + 1];
      argb[i + 3] = image->rgba[i + 2];
    }
    // GLib copies the bytes here, so argb may end with this block; the @ in the format below hands
    // the floating value to the builder.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&all, "(ii@ay)", static_cast<gint32>(image->width),
                          static_cast<gint32>(image->height), bytes);
  }
  return g_variant_builder_end(&all);
}

}  // namespace

// GDBus gets a plain pointer to the Item as callback data, so its address must not change while it
// is registered; the map's unique_ptr sees to that.
struct TrayIcons::Item {
  TrayIcon icon;
  TrayHooks hooks;
  // An owned reference; show and announce_change take null to mean that the icon is not on the
  // bus.
  GDBusConnection* bus = nullptr;
  guint object = 0;

  ~Item() { disconnect(); }

  // Can be called repeatedly, and connect may follow it. The object is unregistered before the
  // connection closes, so GDBus no longer holds this Item as a call target; object is 0 if
  // registering it had failed.
  void disconnect() {
    if (!bus) return;
    if (object) g_dbus_connection_unregister_object(bus, object);
    object = 0;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
  }

  void popup_menu(int x, int y) {
    // The menu may have grown since it was given; one too large shows not.
    if (!check_menu_size(*icon.menu)) return;
    // The menu gets its own copy of the hook, since show may replace this item's hooks while the
    // menu is open.
    MenuTarget target{nullptr, nullptr, nullptr, std::make_shared<MenuClicked>(hooks.menu_clicked)};
    GtkWidget* menu = build_menu(*icon.menu, target);
    release_when_hidden(GTK_MENU(menu));
    GdkRectangle point{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_get_default_root_window(), &point,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Item*>(data);
    gint32 x = 0, y = 0;
    // Scroll carries "(is)", so it leaves x and y at 0; it is answered below and otherwise
    // ignored.
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ii)"))) {
      g_variant_get(parameters, "(ii)", &x, &y);
    }
    // The reply goes out before any menu or hook runs, so the host does not wait for them.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string name = method;
    if (name == "Activate") {
      // A left click opens the menu only if the icon asks for that; otherwise the hook hears of
      // it. ContextMenu opens a menu whatever that flag says.
      if (self->icon.menu && self->icon.menu_on_left_click) return self->popup_menu(x, y);
      if (self->hooks.clicked) self->hooks.clicked(self->icon.id, "Left", x, y);
    } else if (name == "ContextMenu") {
      if (self->icon.menu) return self->popup_menu(x, y);
      if (self->hooks.clicked) self->hooks.clicked(self->icon.id, "Right", x, y);
    } else if (name == "SecondaryActivate") {
      if (self->hooks.clicked) self->hooks.clicked(self->icon.id, "Middle", x, y);
    }
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*,
                          const char* property, GError**, gpointer data) {
    auto* self = static_cast<Item*>(data);
    const std::string name = property;
    const TrayIcon& icon = self->icon;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(icon.id.c_str());
    if (name == "Title") return g_variant_new_string(icon.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps(icon.icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(nullptr);
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), icon.title.c_str(),
                           icon.tooltip.c_str());
    }
    // The same condition as for Activate in on_call, so the host is told what a left click will
    // do.
    if (name == "ItemIsMenu") {
      return g_variant_new_boolean(icon.menu && icon.menu_on_left_click);
    }
    // The menu is shown by the item itself (ContextMenu), not over the bus.
    if (name == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    // Reached by the icon and movie names, all declared as strings; a new property of another type
    // needs its own branch above.
    return g_variant_new_string("");
  }

  // The first three signals carry no values: the host reads the properties again through on_get.
  // NewStatus brings its value along.
  void announce_change() {
    if (!bus) return;
    for (const char* signal : {"NewTitle", "NewIcon", "NewToolTip"}) {
      g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                    nullptr);
    }
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, "NewStatus",
                                  g_variant_new("(s)", "Active"), nullptr);
  }

  Result<void> connect() {
    g_autoptr(GError) error = nullptr;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return fail(std::string("no session bus: ") + error->message);
    // A connection of its own, not the shared one from g_bus_get, so that closing it withdraws
    // this icon alone.
    bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) return fail(std::string("no session bus: ") + error->message);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    static const GDBusInterfaceVTable vtable = {&Item::on_call, &Item::on_get, nullptr, {}};
    // Registered before the watcher is told, because the host may read the properties as soon as
    // it hears of the item.
    object = g_dbus_connection_register_object(bus, kItemPath, item_interface(), &vtable, this,
                                               nullptr, &error);
    if (!object) return fail(std::string("the tray icon cannot be offered: ") + error->message);
    // Blocks the caller for up to kBusTimeoutMs. Without auto-start, a missing watcher fails the
    // call rather than being launched.
    g_autoptr(GVariant) registered = g_dbus_connection_call_sync(
        bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
    if (!registered) {
      disconnect();
      return fail("the desktop has no tray: no StatusNotifierWatcher on the session bus");
    }
    return {};
  }
};

// Defined here, where Item is complete, as the map's unique_ptr needs that to delete it.
TrayIcons::TrayIcons() = default;
TrayIcons::~TrayIcons() = default;

Result<void> TrayIcons::show(const TrayIcon& icon, TrayHooks hooks) {
  auto& item = items_[icon.id];
  if (!item) item = std::make_unique<Item>();
  item->icon = icon;
  item->hooks = std::move(hooks);
  if (!icon.visible) {
    // The entry stays in the map; a later show with visible set connects it again.
    item->disconnect();
    return {};
  }
  if (item->bus) {
    item->announce_change();
    return {};
  }
  auto connected = item->connect();
  if (!connected) {
    // Destroys the Item, closing whatever connect left open, so a later show starts afresh. Each
    // failure is returned, but the warning is printed once per TrayIcons.
    items_.erase(icon.id);
    if (!told_no_host_) {
      told_no_host_ = true;
      std::fputs(no_tray_warning(connected.error()).c_str(), stderr);
    }
  }
  return connected;
}

void TrayIcons::remove(const std::string& id) {
  // Erasing runs ~Item, which disconnects the icon; an unknown id changes nothing.
  items_.erase(id);
}

}  // namespace tavro::fw::gtk
