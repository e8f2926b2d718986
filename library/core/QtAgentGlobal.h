#pragma once

#include <QtCore/qglobal.h>

/// \file
/// The export macros of the libraries. QTAGENT_CORE_EXPORT, QTAGENT_WIDGETS_EXPORT,
/// QTAGENT_SQL_EXPORT, QTAGENT_PDF_EXPORT and QTAGENT_KEYCHAIN_EXPORT mark the API of
/// QtAgent::Core, QtAgent::Widgets, QtAgent::Sql, QtAgent::Pdf and QtAgent::Keychain; a program
/// never writes them. Against a static build,
/// QTAGENT_STATIC (which the CMake targets define for their consumers) turns them off.

/// \namespace HalvernQtLib
/// Halvern's Qt libraries.

/// \namespace HalvernQtLib::QtAgent
/// Everything QtAgent offers: chat models and their replies, tools and the agent executor,
/// chains, state graphs and their checkpoints, MCP clients, and the widgets and SQLite savers of
/// the Widgets and Sql components.

#if defined(QTAGENT_STATIC)
#define QTAGENT_CORE_EXPORT
#define QTAGENT_WIDGETS_EXPORT
#define QTAGENT_SQL_EXPORT
#define QTAGENT_PDF_EXPORT
#define QTAGENT_KEYCHAIN_EXPORT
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
#if defined(QTAGENT_PDF_BUILD)
#define QTAGENT_PDF_EXPORT Q_DECL_EXPORT
#else
#define QTAGENT_PDF_EXPORT Q_DECL_IMPORT
#endif
#if defined(QTAGENT_KEYCHAIN_BUILD)
#define QTAGENT_KEYCHAIN_EXPORT Q_DECL_EXPORT
#else
#define QTAGENT_KEYCHAIN_EXPORT Q_DECL_IMPORT
#endif
#endif

// Private classes and functions are exported only from a build that also builds the library's
// own tests, which reach into them; an installed library built without tests exports none.
#if defined(QTAGENT_EXPORT_PRIVATE)
#define QTAGENT_CORE_PRIVATE_EXPORT QTAGENT_CORE_EXPORT
#define QTAGENT_WIDGETS_PRIVATE_EXPORT QTAGENT_WIDGETS_EXPORT
#define QTAGENT_SQL_PRIVATE_EXPORT QTAGENT_SQL_EXPORT
#define QTAGENT_PDF_PRIVATE_EXPORT QTAGENT_PDF_EXPORT
#define QTAGENT_KEYCHAIN_PRIVATE_EXPORT QTAGENT_KEYCHAIN_EXPORT
#else
#define QTAGENT_CORE_PRIVATE_EXPORT
#define QTAGENT_WIDGETS_PRIVATE_EXPORT
#define QTAGENT_SQL_PRIVATE_EXPORT
#define QTAGENT_PDF_PRIVATE_EXPORT
#define QTAGENT_KEYCHAIN_PRIVATE_EXPORT
#endif
