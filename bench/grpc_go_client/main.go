// tesmor-grpc-go-client: the plain gRPC Go client of the service, for bench/run.sh to time
// beside tesmor, as tesmor-grpc-client does for gRPC C++: grpc-go's own channel, TLS and
// call, with nothing of ours around it.
//
//	tesmor-grpc-go-client push|commit CERT KEY CA [TARGET]
//
// CERT is the client certificate followed by its intermediates, KEY its private key, CA the
// service's root (all PEM); TARGET defaults to localhost:6060. TESMOR_API_KEY, when set, goes
// out as the "api-key" metadata. Calls PushStream or CommitStream with a small fixed request
// and writes each response's msg bytes to standard output. Exit status 0 when the call ends
// with OK, 1 otherwise (with the status on stderr).
//
// The messages are encoded and decoded by hand (a codec of raw bytes), so the program needs
// grpc-go alone and no code generated from the schema.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"fmt"
	"io"
	"io/ioutil"
	"os"

	"google.golang.org/grpc"
	"google.golang.org/grpc/credentials"
	"google.golang.org/grpc/metadata"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "tesmor-grpc-go-client: "+format+"\n", args...)
	os.Exit(1)
}

// rawCodec passes messages through as the bytes they already are.
type rawCodec struct{}

func (rawCodec) Marshal(v interface{}) ([]byte, error) { return *(v.(*[]byte)), nil }
func (rawCodec) Unmarshal(data []byte, v interface{}) error {
	*(v.(*[]byte)) = append((*(v.(*[]byte)))[:0], data...)
	return nil
}
func (rawCodec) Name() string { return "proto" }

// field appends a length-delimited field (strings and bytes) with a one-byte tag.
func field(out []byte, number int, value string) []byte {
	out = append(out, byte(number<<3|2))
	n := uint64(len(value))
	for n >= 0x80 {
		out = append(out, byte(n)|0x80)
		n >>= 7
	}
	out = append(out, byte(n))
	return append(out, value...)
}

func varint(b []byte) (uint64, int) {
	var v uint64
	for i := 0; i < len(b) && i < 10; i++ {
		v |= uint64(b[i]&0x7f) << (7 * i)
		if b[i] < 0x80 {
			return v, i + 1
		}
	}
	return 0, 0
}

// msgField finds field `number` (length-delimited) in a response message.
func msgField(b []byte, number uint64) ([]byte, error) {
	var out []byte
	for len(b) > 0 {
		tag, n := varint(b)
		if n == 0 {
			return nil, errors.New("malformed response")
		}
		b = b[n:]
		switch tag & 7 {
		case 0:
			_, n = varint(b)
			if n == 0 {
				return nil, errors.New("malformed response")
			}
			b = b[n:]
		case 2:
			l, n := varint(b)
			if n == 0 || uint64(len(b)-n) < l {
				return nil, errors.New("malformed response")
			}
			if tag>>3 == number {
				out = b[n : n+int(l)]
			}
			b = b[n+int(l):]
		default:
			return nil, errors.New("unexpected wire type in response")
		}
	}
	return out, nil
}

func main() {
	if len(os.Args) < 5 || (os.Args[1] != "push" && os.Args[1] != "commit") {
		fail("usage: tesmor-grpc-go-client push|commit CERT KEY CA [TARGET]")
	}
	command, certFile, keyFile, caFile := os.Args[1], os.Args[2], os.Args[3], os.Args[4]
	target := "localhost:6060"
	if len(os.Args) > 5 {
		target = os.Args[5]
	}
	pair, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		fail("%v", err)
	}
	caPEM, err := ioutil.ReadFile(caFile)
	if err != nil {
		fail("%v", err)
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(caPEM) {
		fail("no certificate in %s", caFile)
	}
	creds := credentials.NewTLS(&tls.Config{Certificates: []tls.Certificate{pair}, RootCAs: roots})
	conn, err := grpc.Dial(target, grpc.WithTransportCredentials(creds),
		grpc.WithDefaultCallOptions(grpc.ForceCodec(rawCodec{})))
	if err != nil {
		fail("%v", err)
	}
	defer conn.Close()

	ctx := context.Background()
	if key := os.Getenv("TESMOR_API_KEY"); key != "" {
		ctx = metadata.AppendToOutgoingContext(ctx, "api-key", key)
	}
	var method string
	var request []byte
	var msgNumber uint64
	if command == "push" {
		method = "/TesmorService/PushStream"
		request = field(field(field(nil, 1, "example/app:1"), 2, "user"), 3, "password")
		msgNumber = 1
	} else {
		method = "/TesmorService/CommitStream"
		request = field(field(nil, 1, "c1"), 2, "example/app:1")
		msgNumber = 2
	}
	stream, err := conn.NewStream(ctx, &grpc.StreamDesc{ServerStreams: true}, method)
	if err != nil {
		fail("%v", err)
	}
	if err := stream.SendMsg(&request); err != nil {
		fail("%v", err)
	}
	if err := stream.CloseSend(); err != nil {
		fail("%v", err)
	}
	var response []byte
	for {
		err := stream.RecvMsg(&response)
		if err == io.EOF {
			return
		}
		if err != nil {
			fail("%v", err)
		}
		msg, err := msgField(response, msgNumber)
		if err != nil {
			fail("%v", err)
		}
		if _, err := os.Stdout.Write(msg); err != nil {
			fail("%v", err)
		}
	}
}
