// The holder with its stubs usable: the generated service classes and the call side.
#pragma once

#include "apiclient/conn/stub.h"
#include "apiclient/dataservice/client.h"
#include "dataService/ds.grpc.pb.h"
