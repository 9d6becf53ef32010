// Drawing pieces the screens share: pills, hit areas, the secondary button, choice
// buttons, the pill text field and hover texts. Positions are screen points.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

namespace kest {

struct Rect {
  ImVec2 min, max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};

// A rectangle with fully round ends (corner radius 99 on the short side).
void add_pill(ImDrawList* dl, ImVec2 min, ImVec2 max, ImU32 fill, ImU32 border = 0, float border_width = 1);

// A rounded rectangle with an optional 1-point border inside its edge.
void add_frame(ImDrawList* dl, ImVec2 min, ImVec2 max, float radius, ImU32 fill, ImU32 border = 0);

struct Hit {
  bool hovered = false;
  bool clicked = false;
  bool active = false;  // the pointer was pressed on it and is still down
};

// An invisible area that senses the pointer. `id` must be unique in the window.
Hit hit_area(const char* id, ImVec2 min, ImVec2 size);

// Where each hit area of the current frame went, by id (the last one of an id
// wins). draw_window starts a new log every frame; tests read it to aim the pointer.
void clear_hit_log();
const Rect* logged_hit_area(std::string_view id);

// Shows the text in a box beside the pointer for this frame, over everything
// else; draw_window draws it last (draw_hover_text).
void hover_text(std::string_view text);
void draw_hover_text();

// A pill of the given width and height 40: fill white α13 (α26 and 1 point higher
// while hovered), border white α26, label centred at size 13.
bool secondary_button(const char* id, std::string_view label, ImVec2 pos, float width);

// Choice and preset buttons: a pill with a white α26 border, label size 12, at
// least 32 high and as wide as the label needs (and at least min_width).
ImVec2 choice_button_size(std::string_view label, float min_width = 0);
Hit choice_button(const char* id, std::string_view label, ImVec2 pos, float min_width, ImU32 fill, ImU32 label_colour);

// A single-line text editor inside a pill 40 high: `width` capped at `available`,
// never below 80. The hint shows in white α87 while the text is empty.
inline constexpr float TEXT_FIELD_HEIGHT = 40;
float text_field_width(float width, float available);
void text_field(const char* id, std::string& value, std::string_view hint, ImVec2 pos, float width);

}  // namespace kest
