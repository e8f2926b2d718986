/*
 * Anchors the abstract store's virtual destructor in one source file.
 */
#include "VectorStore.h"

namespace HalvernQtLib::QtAgent {

VectorStore::~VectorStore() = default;

} // namespace HalvernQtLib::QtAgent
