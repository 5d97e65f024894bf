// The countdown that fault_new.cc's operator new obeys, for the binaries that link it: the
// program fuzz target and the unit tests.
#pragma once

#include "app/app.h"

namespace telvo::fuzz {
extern injected_fault new_fault;
}
