/* SPDX-License-Identifier: MIT */
/* version.c - compiled (not run) with the project's version as EXPECT_*:
 * the macros of zelmxcc.h give that version (the text itself is compared
 * where a program prints it: tests/install/subproject/outer.c). */
#include "zelmxcc.h"

_Static_assert(ZELMXCC_VERSION_MAJOR == EXPECT_MAJOR, "ZELMXCC_VERSION_MAJOR");
_Static_assert(ZELMXCC_VERSION_MINOR == EXPECT_MINOR, "ZELMXCC_VERSION_MINOR");
_Static_assert(ZELMXCC_VERSION_PATCH == EXPECT_PATCH, "ZELMXCC_VERSION_PATCH");
_Static_assert(sizeof(ZELMXCC_VERSION_STRING) == sizeof(EXPECT_STRING), "ZELMXCC_VERSION_STRING");
