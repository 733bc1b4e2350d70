// The holder with its stubs usable: the generated service classes and the call side.
#pragma once

#include "apiclient/conn/stub.h"
#include "apiclient/spm/client.h"
#include "spm/spm.grpc.pb.h"
