// The one export macro of the library. Everything is hidden by default; a class or function marked
// HVX_EXPORT is part of the shared library's interface.
#pragma once

#if defined(HVX_BUILDING_LIBRARY)
#define HVX_EXPORT __attribute__((visibility("default")))
#else
#define HVX_EXPORT __attribute__((visibility("default")))
#endif
