/*
 * Holds each server's tokens in a hash, with reads, writes and removals all passing the URL
 * through keyOf() first.
 */
#include "McpTokenStore.h"

namespace HalvernQtLib::QtAgent {

namespace {

// Paths /a/../mcp/ and /mcp give one key; a query still tells two resources apart.
QString keyOf(const QUrl& resource)
{
    return resource
        .adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded);
}

} // namespace

McpTokenStore::~McpTokenStore() = default;

McpOAuthTokens InMemoryMcpTokenStore::tokens(const QUrl& resource) const
{
    return m_tokens.value(keyOf(resource));
}

void InMemoryMcpTokenStore::setTokens(const QUrl& resource, const McpOAuthTokens& tokens)
{
    m_tokens.insert(keyOf(resource), tokens);
}

void InMemoryMcpTokenStore::removeTokens(const QUrl& resource)
{
    m_tokens.remove(keyOf(resource));
}

} // namespace HalvernQtLib::QtAgent
