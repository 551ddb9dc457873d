// tesmor-interop-go-server: the service as a plain grpc-go server, for the interoperability
// tests (tests/interop): the message and service code is protoc-gen-go's, made from
// api/tesmor.proto at build time, and everything below the handlers is grpc-go's own.
//
//	tesmor-interop-go-server -listen ADDR:PORT -cert FILE -key FILE -ca FILE -api-key KEY
//
// It requires a client certificate issued under the CA file (mutual TLS), and every call's
// "api-key" metadata must be KEY; a push's "authorization" must be the Basic form of the
// request's user name and password. Otherwise the call ends Unauthenticated. It writes
// "listening on ADDR:PORT" to standard output once it takes connections, and ends on SIGTERM.
//
// What it answers (the progress messages 100 ms apart, so that a client or a proxy that held
// them back would be seen):
//   - CommitStream: four progress messages, then OK; for the image "refused", one message and
//     then the status PermissionDenied "no access to container ID".
//   - PushStream: three chunks, then OK. For the image "repo/app:graceful" the first such call
//     gets one chunk, then the server stops gracefully as a redeploy does (GOAWAY at once, the
//     calls still open cut after 300 ms) and serves again on the same address.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"flag"
	"fmt"
	"io/ioutil"
	"net"
	"os"
	"sync/atomic"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/credentials"
	"google.golang.org/grpc/metadata"
	"google.golang.org/grpc/status"

	pb "tesmor"
)

const (
	pause         = 100 * time.Millisecond
	grace         = 300 * time.Millisecond
	refusedImage  = "refused"
	gracefulImage = "repo/app:graceful"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "tesmor-interop-go-server: "+format+"\n", args...)
	os.Exit(1)
}

type service struct {
	apiKey  string
	stopped int32         // 1 once the graceful stop has been played
	stop    chan struct{} // a handler asks main for the graceful stop
}

// checkCall ends the call Unauthenticated unless its metadata holds the API key and, when
// `basic` is not empty, that authorization entry.
func (s *service) checkCall(ctx context.Context, basic string) error {
	md, _ := metadata.FromIncomingContext(ctx)
	if key := md.Get("api-key"); len(key) != 1 || key[0] != s.apiKey {
		return status.Error(codes.Unauthenticated, "api-key missing or wrong")
	}
	if basic != "" {
		if auth := md.Get("authorization"); len(auth) != 1 || auth[0] != basic {
			return status.Error(codes.Unauthenticated, "authorization does not match the credentials")
		}
	}
	return nil
}

// sendAll sends each message with a pause before every one but the first.
func sendAll(n int, send func(i int) error) error {
	for i := 0; i < n; i++ {
		if i > 0 {
			time.Sleep(pause)
		}
		if err := send(i); err != nil {
			return err
		}
	}
	return nil
}

func (s *service) Commit(context.Context, *pb.CommitRequest) (*pb.CommitResponse, error) {
	return nil, status.Error(codes.Unimplemented, "use CommitStream")
}

func (s *service) Push(context.Context, *pb.PushRequest) (*pb.PushResponse, error) {
	return nil, status.Error(codes.Unimplemented, "use PushStream")
}

func (s *service) CommitStream(req *pb.CommitRequest, stream pb.TesmorService_CommitStreamServer) error {
	if err := s.checkCall(stream.Context(), ""); err != nil {
		return err
	}
	if req.Image == refusedImage {
		if err := stream.Send(&pb.CommitStreamResponse{Msg: "Checking " + req.ContainerId + "\n"}); err != nil {
			return err
		}
		return status.Error(codes.PermissionDenied, "no access to container "+req.ContainerId)
	}
	messages := []pb.CommitStreamResponse{
		{Code: 0, Msg: "Preparing " + req.ContainerId + "\n"},
		{Code: 100, Msg: "Writing layer 1/2\n"},
		{Code: 7, Msg: "layer 2/2 reused"},
		{Code: 0, Msg: "Committed image " + req.Image + "\n"},
	}
	return sendAll(len(messages), func(i int) error { return stream.Send(&messages[i]) })
}

func (s *service) PushStream(req *pb.PushRequest, stream pb.TesmorService_PushStreamServer) error {
	basic := "Basic " + base64.StdEncoding.EncodeToString([]byte(req.Username+":"+req.Password))
	if err := s.checkCall(stream.Context(), basic); err != nil {
		return err
	}
	chunks := []string{"Pushing layer 1/2\n", "Pushing layer 2/2\n", "Pushed " + req.Image + "\n"}
	if req.Image == gracefulImage && atomic.CompareAndSwapInt32(&s.stopped, 0, 1) {
		if err := stream.Send(&pb.PushStreamResponse{Msg: []byte(chunks[0])}); err != nil {
			return err
		}
		s.stop <- struct{}{}
		<-stream.Context().Done() // the stop cuts the call
		return status.Error(codes.Unavailable, "stopped")
	}
	return sendAll(len(chunks), func(i int) error {
		return stream.Send(&pb.PushStreamResponse{Msg: []byte(chunks[i])})
	})
}

func main() {
	listen := flag.String("listen", "127.0.0.1:6060", "address to listen on")
	certFile := flag.String("cert", "", "server certificate (PEM)")
	keyFile := flag.String("key", "", "server private key (PEM)")
	caFile := flag.String("ca", "", "CA that issues the client certificates (PEM)")
	apiKey := flag.String("api-key", "", "the API key every call must carry")
	flag.Parse()
	if *certFile == "" || *keyFile == "" || *caFile == "" || *apiKey == "" {
		fail("-cert, -key, -ca and -api-key are required")
	}
	pair, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail("%v", err)
	}
	caPEM, err := ioutil.ReadFile(*caFile)
	if err != nil {
		fail("%v", err)
	}
	clientCAs := x509.NewCertPool()
	if !clientCAs.AppendCertsFromPEM(caPEM) {
		fail("no certificate in %s", *caFile)
	}
	creds := credentials.NewTLS(&tls.Config{
		Certificates: []tls.Certificate{pair},
		ClientCAs:    clientCAs,
		ClientAuth:   tls.RequireAndVerifyClientCert,
	})

	s := &service{apiKey: *apiKey, stop: make(chan struct{}, 1)}
	for first := true; ; first = false {
		lis, err := net.Listen("tcp", *listen)
		if err != nil {
			fail("%v", err)
		}
		server := grpc.NewServer(grpc.Creds(creds))
		pb.RegisterTesmorServiceServer(server, s)
		go server.Serve(lis)
		if first {
			fmt.Printf("listening on %s\n", *listen)
		}
		<-s.stop
		// GOAWAY to every connection at once; what is still open after the grace is cut.
		cut := time.AfterFunc(grace, server.Stop)
		server.GracefulStop()
		cut.Stop()
	}
}
