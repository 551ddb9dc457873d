// The stand-in's implementation of TesmorService: each streaming call takes its script from
// the scenario (or the default script), appends its line to the record file, and plays the
// script. The unary methods answer a fixed success.
#ifndef TESMOR_STAND_IN_SERVICE_H_
#define TESMOR_STAND_IN_SERVICE_H_

#include <atomic>

#include "api/tesmor.grpc.pb.h"
#include "stand-in/scenario.h"

namespace tesmor::standin {

class StandInService final : public TesmorService::Service {
 public:
  /// Plays `scenario`; appends record lines to `record_fd` (opened for appending) unless it
  /// is negative. The descriptor stays the caller's.
  StandInService(Scenario scenario, int record_fd);

  grpc::Status Commit(grpc::ServerContext* ctx, const CommitRequest* req,
                      CommitResponse* resp) override;
  grpc::Status CommitStream(grpc::ServerContext* ctx, const CommitRequest* req,
                            grpc::ServerWriter<CommitStreamResponse>* writer) override;
  grpc::Status Push(grpc::ServerContext* ctx, const PushRequest* req,
                    PushResponse* resp) override;
  grpc::Status PushStream(grpc::ServerContext* ctx, const PushRequest* req,
                          grpc::ServerWriter<PushStreamResponse>* writer) override;

 private:
  const Scenario scenario_;
  const int record_fd_;
  std::atomic<size_t> commit_calls_{0};
  std::atomic<size_t> push_calls_{0};
};

}  // namespace tesmor::standin

#endif  // TESMOR_STAND_IN_SERVICE_H_
