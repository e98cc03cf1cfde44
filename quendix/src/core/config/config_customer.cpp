/*
 * Supplies the built-in default configuration as JSON text, held in memory from construction until
 * Clear drops it.
 */
#include "quendix/src/core/config/config_customer.h"

namespace zq {
namespace {

constexpr char kDefaultDocument[] =
    R"({"zqp":{"zqp":{"FlowRcvBuf":160,"AckMode":2}},)"
    R"("play":{"delete_task_time":1000,"ct":5,"ebfts":true,"rbs":262144,"peers":{"river":{)"
    R"("pct":450,"trt":1200,"crt":5000,"csr":0.75,"vpl":false,"vtl":false,"sfr":12,"bfr":7,)"
    R"("dtc":2,"epd":true,"pdn":0,"crpc":0,"uc":0,"pri":2,"prg":2,"pst":30,)"
    R"("utopt":true,"hpc":5,"rbp":20,"rpwt":20,"rib":10000,"bwemaxw":200,"rccpir":2,"rccpsr":0.7,)"
    R"("rccpst":1,"rccpft":3,"rccner":1.43,"rccdrt":0.95,"rccirt":1.05,"rccdt":2,"rccit":4,)"
    R"("rccur":false,"rttitt":3,"excwh":true,"prc":100,"bweme":20,"evpd":false,"sfeh":false,)"
    R"("erme":false,"ercp":false,"co":[5,5,5,5]}}}})";

}  // namespace

ConfigCustomer::ConfigCustomer() : text_(kDefaultDocument) {}

// The swap hands the old buffer to a temporary that is destroyed at the end of the statement;
// text_.clear() alone would usually keep the capacity allocated.
void ConfigCustomer::Clear() { std::string().swap(text_); }

}  // namespace zq
