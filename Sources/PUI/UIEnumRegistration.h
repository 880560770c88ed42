// The type registry's items of the UI's enums (positions, sizes, alignment, widget kinds
// and events). Each id gets a registration that KETypeRegisterAll runs at the id's place in
// its start-up order; without it the id is a stand-in with no items. Header-only, so that a
// program or test can install the items without linking this library. Item order is
// significant: it is the order scripts and editors list the items in.
#pragma once

#include "Core/KEType.h"
#include "PUI/UIEnums.h"

// Installs the registrations; before KETypeRegisterAll (installing twice is harmless).
inline void KETypeInstallUIEnumRegistrars()
{
  KETypeSetRegistrar(400, [](uint16_t id) {
    using E = ke::ui::UIPosType;
    KETypeRegEnum<E>(id, {
      {"Inline", E::Inline},
      {"Fixed", E::Fixed},
      {"Percent", E::Percent},
    });
  });
  KETypeSetRegistrar(410, [](uint16_t id) {
    using E = ke::ui::UIRelativeTo;
    KETypeRegEnum<E>(id, {
      {"Viewport", E::Viewport},
      {"Window", E::Window},
    });
  });
  KETypeSetRegistrar(401, [](uint16_t id) {
    using E = ke::ui::UISizeType;
    KETypeRegEnum<E>(id, {
      {"Units", E::Units},
      {"Percent", E::Percent},
      {"ByContent", E::ByContent},
      {"Ratio", E::Ratio},
    });
  });
  KETypeSetRegistrar(402, [](uint16_t id) {
    using E = ke::ui::UIPropertyMode;
    KETypeRegEnum<E>(id, {
      {"Default", E::Default},
      {"Inherit", E::Inherit},
      {"Override", E::Override},
    });
  });
  KETypeSetRegistrar(403, [](uint16_t id) {
    using E = ke::ui::UITextAlign;
    KETypeRegEnum<E>(id, {
      {"Left", E::Left},
      {"Center", E::Center},
      {"Right", E::Right},
      {"Stretch", E::Stretch},
    });
  });
  KETypeSetRegistrar(405, [](uint16_t id) {
    using E = ke::ui::UIInputType;
    KETypeRegEnum<E>(id, {
      {"Text", E::Text},
      {"Int", E::Int},
      {"Float", E::Float},
    });
  });
  KETypeSetRegistrar(406, [](uint16_t id) {
    using E = ke::ui::UIButtonType;
    KETypeRegEnum<E>(id, {
      {"Gray", E::Gray},
      {"Normal", E::Normal},
      {"Suggest", E::Suggest},
      {"Transparent", E::Transparent},
      {"Silent", E::Silent},
      {"Toggle", E::Toggle},
    });
  });
  KETypeSetRegistrar(407, [](uint16_t id) {
    using E = ke::ui::UISliderType;
    KETypeRegEnum<E>(id, {
      {"Normal", E::Normal},
      {"Transparent", E::Transparent},
    });
  });
  KETypeSetRegistrar(409, [](uint16_t id) {
    using E = ke::ui::UILabelType;
    KETypeRegEnum<E>(id, {
      {"Normal", E::Normal},
      {"Label", E::Label},
    });
  });
  KETypeSetRegistrar(411, [](uint16_t id) {
    using E = ke::ui::UIAlign;
    KETypeRegEnum<E>(id, {
      {"Auto", E::Auto},
      {"Start", E::Start},
      {"Center", E::Center},
      {"End", E::End},
      {"Stretch", E::Stretch},
    });
  });
  KETypeSetRegistrar(412, [](uint16_t id) {
    using E = ke::ui::UIJustify;
    KETypeRegEnum<E>(id, {
      {"Start", E::Start},
      {"Center", E::Center},
      {"End", E::End},
      {"SpaceBetween", E::SpaceBetween},
      {"SpaceAround", E::SpaceAround},
    });
  });
  KETypeSetRegistrar(413, [](uint16_t id) {
    using E = ke::ui::UIOverflow;
    KETypeRegEnum<E>(id, {
      {"Hidden", E::Hidden},
      {"Wrap", E::Wrap},
    });
  });
  KETypeSetRegistrar(408, [](uint16_t id) {
    using E = ke::ui::UITextureScaleMode;
    KETypeRegEnum<E>(id, {
      {"Stretch", E::Stretch},
      {"Fit", E::Fit},
      {"FitWidth", E::FitWidth},
      {"FitHeight", E::FitHeight},
      {"FrameStretch", E::FrameStretch},
    });
  });
  KETypeSetRegistrar(404, [](uint16_t id) {
    using E = ke::ui::WidgetEvent;
    KETypeRegEnum<E>(id, {
      {"OnHover", E::OnHover},
      {"OnHoverEnd", E::OnHoverEnd},
      {"OnFocus", E::OnFocus},
      {"OnFocusEnd", E::OnFocusEnd},
      {"OnPressStart", E::OnPressStart},
      {"OnPressCancel", E::OnPressCancel},
      {"OnPress", E::OnPress},
      {"OnMouseMove", E::OnMouseMove},
      {"OnKeyUp", E::OnKeyUp},
      {"OnKeyDown", E::OnKeyDown},
      {"OnValueChange", E::OnValueChange},
      {"OnDragStart", E::OnDragStart},
      {"OnDragOver", E::OnDragOver},
      {"OnDragLeave", E::OnDragLeave},
      {"OnDragEnd", E::OnDragEnd},
      {"OnButtonPress", E::OnButtonPress},
      {"OnSwitchChange", E::OnSwitchChange},
      {"None", E::None},
    });
  });
}
