/*
 * Gives the file reader interface its out-of-line virtual destructor.
 */
#include "DocumentReader.h"

namespace HalvernQtLib::QtAgent {

DocumentReader::~DocumentReader() = default;

} // namespace HalvernQtLib::QtAgent
