// A quic-go peer for comparing QUIC stream throughput on loopback with the C++ path: "loop"
// runs a server and a client in this process and streams -bytes from server to client over one
// bidirectional stream; "server" serves that stream to another client; "client" prints its local
// address, dials the server at -addr and reads the stream.
package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func serverTLS(alpn string) *tls.Config {
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	tmpl := x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "qel-peer"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, _ := x509.CreateCertificate(rand.Reader, &tmpl, &tmpl, &key.PublicKey, key)
	return &tls.Config{
		Certificates: []tls.Certificate{{Certificate: [][]byte{der}, PrivateKey: key}},
		NextProtos:   []string{alpn},
		MinVersion:   tls.VersionTLS13,
	}
}

func quicConfig() *quic.Config {
	return &quic.Config{
		HandshakeIdleTimeout:           5 * time.Second,
		MaxIdleTimeout:                 20 * time.Second,
		KeepAlivePeriod:                2 * time.Second,
		InitialStreamReceiveWindow:     128 << 10,
		MaxStreamReceiveWindow:         256 << 10,
		InitialConnectionReceiveWindow: 256 << 10,
		MaxConnectionReceiveWindow:     512 << 10,
	}
}

func serve(ln quic.Listener, total int64) error {
	conn, err := ln.Accept(context.Background())
	if err != nil {
		return err
	}
	s, err := conn.AcceptStream(context.Background())
	if err != nil {
		return err
	}
	var first [1]byte
	if _, err := io.ReadFull(s, first[:]); err != nil {
		return err
	}
	buf := make([]byte, 256<<10)
	for sent := int64(0); sent < total; sent += int64(len(buf)) {
		if _, err := s.Write(buf); err != nil {
			return err
		}
	}
	var done [1]byte
	_, err = io.ReadFull(s, done[:])
	return err
}

// The viewer's windows when it offers the raw stream.
func viewerConfig() *quic.Config {
	vc := quicConfig()
	vc.InitialStreamReceiveWindow, vc.MaxStreamReceiveWindow = 48<<10, 64<<10
	vc.InitialConnectionReceiveWindow, vc.MaxConnectionReceiveWindow = 128<<10, 256<<10
	return vc
}

// Reads total bytes from the server's stream and reports the rate.
func receive(conn quic.Connection, total int64) error {
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return err
	}
	s.Write([]byte{1})
	start := time.Now()
	n, err := io.CopyN(io.Discard, s, total)
	secs := time.Since(start).Seconds()
	if err != nil {
		return err
	}
	s.Write([]byte{0})
	fmt.Printf("quic-go: %d MiB in %.2f s (%.1f MiB/s)\n", n>>20, secs, float64(n)/(1<<20)/secs)
	conn.CloseWithError(0, "closed")
	return nil
}

func client(addr, alpn string, total int64) error {
	pc, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return err
	}
	fmt.Println(pc.LocalAddr().String())
	to, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return err
	}
	conn, err := quic.Dial(pc, to, addr,
		&tls.Config{InsecureSkipVerify: true, NextProtos: []string{alpn}}, viewerConfig())
	if err != nil {
		return err
	}
	return receive(conn, total)
}

func main() {
	mode := flag.String("mode", "loop", "loop, server or client")
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	alpn := flag.String("alpn", "qel-peer/2", "application protocol")
	total := flag.Int64("bytes", 50<<20, "bytes to stream")
	flag.Parse()
	if *mode == "client" {
		if err := client(*addr, *alpn, *total); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		return
	}
	ln, err := quic.ListenAddr(*addr, serverTLS(*alpn), quicConfig())
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if *mode == "server" {
		fmt.Println(ln.Addr().String())
		if err := serve(ln, *total); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		return
	}
	go serve(ln, *total)
	conn, err := quic.DialAddr(ln.Addr().String(),
		&tls.Config{InsecureSkipVerify: true, NextProtos: []string{*alpn}}, viewerConfig())
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if err := receive(conn, *total); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
