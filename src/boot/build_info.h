#pragma once

// Fixed when the loader is built: its number, date and compiler version.
extern char const build_number[];
extern char const build_date[];
extern char const build_compiler[];
