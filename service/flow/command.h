// The command flow trigger: the project's command-event flows that react to one status of a device
// command are checked, matched and started, one after the other.
#pragma once

#include <string>
#include <vector>

#include "apiclient/dataaccess/dataaccess.h"
#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "service/entitys/flow.h"
#include "service/flow/columns.h"
#include "service/flow/start.h"
#include "service/flow/trigger_deps.h"

namespace service::flow {

// The flow type that command flows are listed under, and the type their runs are started with.
inline constexpr const char* kCommandFlowType = "指令事件";
inline constexpr const char* kCommandElementType = "command";

struct CommandData {
  JSONMap settings;  // the flow's settings with the resolved "query"
  JSONMap sendMap;   // the run's variables
};

// Whether the flow reacts to `cmdStatus` of command `commandName` on device `dataID` of worksheet
// `tableID`; ErrDriverCommandNotFlow when it does not. The flow record is never changed.
errors::Result<CommandData> GetCommandData(const ctx::Context& ctx,
                                           const apiclient::dataaccess::DataAquisitionClient& dataClient,
                                           const std::string& projectId, const std::string& tableID,
                                           const std::string& dataID, const std::string& commandName,
                                           const std::string& cmdStatus, const service::entitys::FlowSchema& flowInfo,
                                           const ColsNameMap& excelColNameTypeExtMap,
                                           const std::vector<std::string>& departmentStringIDList,
                                           const ctx::Clock& clock = ctx::SystemClock());

// The record's field whose column relates to the table of relation kind `kind` ("department": "dept"),
// or "" when none does. Of several such fields the last in key order is taken.
std::string GetRelateTableName(const std::string& kind, const JSONMap& record, const ColsNameMap& cols);

// Every "@#$" in the keys and texts of `v` replaced by "$".
json::Value RewriteQuery(const json::Value& v);

// Only a bad data message or a failed read of the flows, the device or its columns is returned; what
// happens to single flows is logged.
errors::Error TriggerExecCmdFlowLicense(const ctx::Context& ctx, const TriggerDeps& deps, const std::string& projectId,
                                        const TriggerType& triggerType, const std::string& userId,
                                        const json::Value& data);

}  // namespace service::flow
