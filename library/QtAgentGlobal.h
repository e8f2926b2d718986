/*
 * Sets the export macros: empty for static builds, else export while building the library
 * concerned and import for its users.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(QTAGENT_STATIC)
#define QTAGENT_CORE_EXPORT
#define QTAGENT_WIDGETS_EXPORT
#else
#if defined(QTAGENT_CORE_BUILD)
#define QTAGENT_CORE_EXPORT Q_DECL_EXPORT
#else
#define QTAGENT_CORE_EXPORT Q_DECL_IMPORT
#endif
#if defined(QTAGENT_WIDGETS_BUILD)
#define QTAGENT_WIDGETS_EXPORT Q_DECL_EXPORT
#else
#define QTAGENT_WIDGETS_EXPORT Q_DECL_IMPORT
#endif
#endif
