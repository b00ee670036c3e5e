// Another process's widgets as the accessibility bus shows them, for the
// desktop tests that look at the dorv executable from outside: role, name,
// focus and place on the screen of each object below its application.
#pragma once

#include <QRect>
#include <QString>
#include <algorithm>
#include <vector>

#include <atspi/atspi.h>

namespace dorv::testing {

struct AccessibleNode {
  AtspiRole role = ATSPI_ROLE_INVALID;
  QString name;
  QString roleName;  // "push button", "label"...
  QRect extents;     // screen coordinates
  bool focused = false;
  bool showing = false;
  bool enabled = false;
};

namespace detail {

inline void collect(AtspiAccessible* node, int depth, std::vector<AccessibleNode>& out) {
  if (depth > 30 || out.size() > 3000) return;
  GError* error = nullptr;
  AccessibleNode n;
  n.role = atspi_accessible_get_role(node, &error);
  g_clear_error(&error);
  gchar* roleName = atspi_accessible_get_role_name(node, &error);
  g_clear_error(&error);
  n.roleName = QString::fromUtf8(roleName ? roleName : "");
  g_free(roleName);
  gchar* name = atspi_accessible_get_name(node, &error);
  g_clear_error(&error);
  n.name = QString::fromUtf8(name ? name : "");
  g_free(name);
  if (AtspiStateSet* states = atspi_accessible_get_state_set(node)) {
    n.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    n.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    n.enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
    g_object_unref(states);
  }
  if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
    if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error)) {
      n.extents = QRect(r->x, r->y, r->width, r->height);
      g_free(r);
    }
    g_clear_error(&error);
    g_object_unref(component);
  }
  out.push_back(n);
  // A list or table can hold thousands of rows; their first ones suffice.
  const gint children = std::min(atspi_accessible_get_child_count(node, &error), 200);
  g_clear_error(&error);
  for (gint i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    g_clear_error(&error);
    if (!child) continue;
    collect(child, depth + 1, out);
    g_object_unref(child);
  }
}

}  // namespace detail

// Every object of the applications of process `pid`, read fresh: with no
// cache mask set libatspi asks on every read (a mask of ATSPI_CACHE_NONE
// would make it wait for ever on the first GTK application).
inline std::vector<AccessibleNode> accessibleNodes(qint64 pid) {
  std::vector<AccessibleNode> out;
  if (atspi_init() < 0) return out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return out;
  GError* error = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (!app) continue;
    const guint owner = atspi_accessible_get_process_id(app, &error);
    g_clear_error(&error);
    if (static_cast<qint64>(owner) == pid) detail::collect(app, 0, out);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

}  // namespace dorv::testing
