#pragma once

#include "layout/twips.h"

#include <span>
#include <string_view>

namespace layout {

/// Where one control sits: its object name, its rectangle in twips and, for a
/// control inside a frame, the frame's object name (the rectangle is then
/// relative to the frame; an empty parent is the window itself).
struct ControlPlace
{
    std::string_view name;
    TwipsRect rect;
    std::string_view parent = {};
};

/// A window's object name, its inner size and the places of its controls.
struct WindowLayout
{
    std::string_view name;
    TwipsSize size;
    std::span<const ControlPlace> controls;

    /// The place of the named control; null when the window has none.
    constexpr const ControlPlace* find(std::string_view control) const
    {
        for (const ControlPlace& place : controls)
            if (place.name == control)
                return &place;
        return nullptr;
    }

    /// The named control's rectangle in pixels. A name the table lacks is a
    /// mistake in the caller and ends the program with a message naming it.
    QRect rect(std::string_view control) const;

    /// The window's inner size in pixels.
    QSize pixelSize() const { return pixels(size); }
};

} // namespace layout
