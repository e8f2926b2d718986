// Keeps the support library non-empty before any fixture exists.
namespace QtAgentTestSupport {
int anchor()
{
    return 0;
}
} // namespace QtAgentTestSupport
