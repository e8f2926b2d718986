/*
 * Defines the constructor and destructor that embedding models inherit.
 */
#include "EmbeddingModel.h"

namespace HalvernQtLib::QtAgent {

EmbeddingModel::EmbeddingModel(QObject* parent)
    : QObject(parent)
{}

EmbeddingModel::~EmbeddingModel() = default;

} // namespace HalvernQtLib::QtAgent
