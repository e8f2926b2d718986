#include "ToolCallTrace.h"

namespace {

// Registered at load time so queued connections and QSignalSpy work without any set-up call.
void registerTraceMetaTypes()
{
    using namespace HalvernQtLib::QtAgent;
    qRegisterMetaType<ToolCallTrace>("HalvernQtLib::QtAgent::ToolCallTrace");
    qRegisterMetaType<ApprovalRequest>("HalvernQtLib::QtAgent::ApprovalRequest");
    qRegisterMetaType<ToolCallTrace>("ToolCallTrace");
    qRegisterMetaType<ApprovalRequest>("ApprovalRequest");
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(registerTraceMetaTypes)
