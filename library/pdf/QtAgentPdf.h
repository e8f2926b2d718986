#pragma once

/// \file
/// Everything in QtAgent::Pdf, PDF text for the document indexer: link QtAgent::Pdf to use it.
#include <QtAgent/QtAgentGlobal.h>

#include <QtAgent/PdfDocumentReader.h>
