#pragma once

class QComboBox;
class QWidget;

// Pickers whose change is heard on air (the delay, the filter, the bleeps) change only by a
// choice the host makes from the open list. Main thread only.
namespace DeliberatePicker {

// On the closed picker the arrows, Home, End, Page Up, Page Down, typed letters and the
// mouse wheel do nothing (the wheel goes on to what is around it, a page scrolls); Space,
// Alt+Down, F4 and a click open the list, and a choice taken from it is reported as usual.
void attach(QComboBox *picker);

// Sliders, spin boxes and other controls whose value is heard or seen on air move by one step
// at most per gesture, in the direction the control shows; only a drag of a slider's handle
// moves one further. An arrow key or a wheel notch moves one only while it holds the keyboard
// focus (a click or Tab gives it; the wheel itself does not): a slider or spin box by its
// single step, a control of our own as the matching arrow key (a touchpad's small turns add up
// to notches; a turn up or to the right raises; a held arrow does not repeat). A click of any
// button on a slider moves it one step towards the pointer, a click on a spin box's arrow one
// step. Home, End, the Page keys and a typed, pasted or dropped value are not taken: on air a
// jump is made by dragging, never by a stray key or click. A turn over one without the focus
// leaves it as it is and goes on to what is around it, a page scrolls.
void attachFocusedStep(QWidget *control);

// Enables or disables a control without handing the keyboard focus to the next one in the
// chain (beside the console's delay picker that is the dump button): disabling the control
// that holds its window's focus puts the focus on `harbour`, and enabling it again brings
// the focus back if it still waits there.
void setEnabled(QWidget *control, bool enabled, QWidget *harbour);

} // namespace DeliberatePicker
