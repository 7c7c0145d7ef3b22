// The binding library's own types that Python reaches from the module (see
// binding_types.cpp).
#pragma once

namespace ondrel {

// Makes every way to create an instance of those types refuse with
// TypeError where the binding library would abort the process, and makes
// them and the metaclass immutable so that Python cannot undo that. Called
// before the class is made, which inherits its base type's allocation.
void guard_binding_types();

}  // namespace ondrel
