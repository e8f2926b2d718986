#pragma once

#include <QtCore/qglobal.h>

#if defined(QTAGENT_STATIC)
#define QTAGENT_CORE_EXPORT
#define QTAGENT_WIDGETS_EXPORT
#define QTAGENT_SQL_EXPORT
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
#if defined(QTAGENT_SQL_BUILD)
#define QTAGENT_SQL_EXPORT Q_DECL_EXPORT
#else
#define QTAGENT_SQL_EXPORT Q_DECL_IMPORT
#endif
#endif

// Private classes and functions are exported only from a build that also builds the library's
// own tests, which reach into them; an installed library built without tests exports none.
#if defined(QTAGENT_EXPORT_PRIVATE)
#define QTAGENT_CORE_PRIVATE_EXPORT QTAGENT_CORE_EXPORT
#define QTAGENT_WIDGETS_PRIVATE_EXPORT QTAGENT_WIDGETS_EXPORT
#define QTAGENT_SQL_PRIVATE_EXPORT QTAGENT_SQL_EXPORT
#else
#define QTAGENT_CORE_PRIVATE_EXPORT
#define QTAGENT_WIDGETS_PRIVATE_EXPORT
#define QTAGENT_SQL_PRIVATE_EXPORT
#endif
