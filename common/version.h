// SPDX-License-Identifier: MIT
// The version of DERADU's programs and of its package, in one place.
#pragma once

#define DERADU_VERSION "1.00"
