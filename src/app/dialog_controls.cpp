/*
 * Finds a control by scanning the table; an unlisted id gives nullopt.
 */
#include "app/dialog_controls.h"

namespace varlo {

std::optional<DialogControlSpec> FindDialogControl(int id) {
  for (const DialogControlSpec& control : kDialogControls)
    if (ControlId(control.id) == id) return control;
  return std::nullopt;
}

}  // namespace varlo
