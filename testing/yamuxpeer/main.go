// yamuxpeer is the reference peer for the yamux interop tests and benchmarks: it runs the Go
// yamux package as a server or a client and speaks a small command protocol on each stream.
//
//	yamuxpeer serve                   listen on loopback; prints "listening MAIN NOACCEPT"
//	yamuxpeer dial ADDR SCENARIO [NOACCEPT]   run one client scenario; prints "ok" on success
//	yamuxpeer bench BYTES             Go client to Go server over loopback, one stream
//	yamuxpeer benchstreams N MS       N streams writing at once for MS milliseconds, Go to Go
//
// Each stream starts with one command line:
//
//	echo                 copy everything back, then close
//	sink                 read to end of stream, reply "COUNT FNV64A-HEX\n", close
//	source N SEED [TAG]  write N pattern bytes, close; TAG records how the writing ended
//	result TAG           reply "ok\n" or "err TEXT\n" for the source stream TAG
//	closeafter N         read N bytes, then close without reading the rest
//	goaway               send GoAway, reply "ok\n"
//	ping                 ping the peer, reply "ok\n"
//	close                close the whole session
//	discard              read to end of stream, reply "COUNT\n", close (benchmarks)
//	zeros N              write N zero bytes, close (benchmarks)
package main

import (
	"bufio"
	"errors"
	"fmt"
	"hash/fnv"
	"io"
	"io/ioutil"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

func pattern(n int, seed byte) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(((uint64(i) * 2654435761) >> 13) ^ uint64(seed))
	}
	return b
}

func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.LogOutput = ioutil.Discard
	if os.Getenv("YAMUXPEER_LOG") != "" {
		c.LogOutput = os.Stderr
	}
	return c
}

// readLine reads one command line byte by byte, so nothing after it is consumed.
func readLine(r io.Reader) (string, error) {
	var sb strings.Builder
	b := make([]byte, 1)
	for sb.Len() < 256 {
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		if b[0] == '\n' {
			return sb.String(), nil
		}
		sb.WriteByte(b[0])
	}
	return "", errors.New("command line too long")
}

type results struct {
	mu   sync.Mutex
	done map[string]chan string
}

func (r *results) slot(tag string) chan string {
	r.mu.Lock()
	defer r.mu.Unlock()
	ch, ok := r.done[tag]
	if !ok {
		ch = make(chan string, 1)
		r.done[tag] = ch
	}
	return ch
}

var recorded = &results{done: map[string]chan string{}}

func handle(sess *yamux.Session, st *yamux.Stream) {
	defer st.Close()
	line, err := readLine(st)
	if err != nil {
		return
	}
	f := strings.Fields(line)
	if len(f) == 0 {
		return
	}
	switch f[0] {
	case "echo":
		io.Copy(st, st)
	case "sink":
		h := fnv.New64a()
		n, _ := io.Copy(h, st)
		fmt.Fprintf(st, "%d %016x\n", n, h.Sum64())
	case "source":
		n, _ := strconv.Atoi(f[1])
		seed, _ := strconv.Atoi(f[2])
		_, err := st.Write(pattern(n, byte(seed)))
		if len(f) > 3 {
			msg := "ok"
			if err != nil {
				msg = "err " + err.Error()
			}
			recorded.slot(f[3]) <- msg
		}
	case "result":
		select {
		case msg := <-recorded.slot(f[1]):
			fmt.Fprintf(st, "%s\n", msg)
		case <-time.After(10 * time.Second):
			fmt.Fprintf(st, "err no result\n")
		}
	case "closeafter":
		n, _ := strconv.Atoi(f[1])
		io.ReadFull(st, make([]byte, n))
	case "goaway":
		sess.GoAway()
		fmt.Fprintf(st, "ok\n")
	case "ping":
		if _, err := sess.Ping(); err != nil {
			fmt.Fprintf(st, "err %v\n", err)
			return
		}
		fmt.Fprintf(st, "ok\n")
	case "close":
		sess.Close()
	case "discard":
		n, _ := io.Copy(ioutil.Discard, st)
		fmt.Fprintf(st, "%d\n", n)
	case "zeros":
		n, _ := strconv.ParseInt(f[1], 10, 64)
		buf := make([]byte, 64*1024)
		for n > 0 {
			k := int64(len(buf))
			if n < k {
				k = n
			}
			if _, err := st.Write(buf[:k]); err != nil {
				return
			}
			n -= k
		}
	}
}

func serveConn(conn net.Conn, accept bool) {
	c := config()
	if !accept {
		c.AcceptBacklog = 2
	}
	sess, err := yamux.Server(conn, c)
	if err != nil {
		conn.Close()
		return
	}
	if !accept {
		<-sess.CloseChan()
		return
	}
	for {
		st, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go handle(sess, st)
	}
}

func listen(accept bool) net.Listener {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	go func() {
		for {
			conn, err := ln.Accept()
			if err != nil {
				return
			}
			go serveConn(conn, accept)
		}
	}()
	return ln
}

// serve runs until standard input ends, so it never outlives the test that started it.
func serve() {
	main, noaccept := listen(true), listen(false)
	fmt.Printf("listening %s %s\n", main.Addr(), noaccept.Addr())
	io.Copy(ioutil.Discard, os.Stdin)
}

// ---- Client scenarios against the other implementation's server ----

type client struct {
	sess *yamux.Session
}

func dialSession(addr string, c *yamux.Config) (*client, error) {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		return nil, err
	}
	sess, err := yamux.Client(conn, c)
	if err != nil {
		return nil, err
	}
	return &client{sess}, nil
}

func (c *client) command(cmd string) (*yamux.Stream, error) {
	st, err := c.sess.OpenStream()
	if err != nil {
		return nil, err
	}
	if _, err := fmt.Fprintf(st, "%s\n", cmd); err != nil {
		return nil, err
	}
	return st, nil
}

// This Go package's Read returns end of stream as soon as its own side has closed and nothing
// is buffered, so the client reads what it expects before it closes (echo, source), or retries
// until the reply has arrived (sink).

func (c *client) echo(n int, seed byte) error {
	st, err := c.command("echo")
	if err != nil {
		return err
	}
	data := pattern(n, seed)
	werr := make(chan error, 1)
	go func() {
		_, err := st.Write(data)
		werr <- err
	}()
	back := make([]byte, n)
	if _, err := io.ReadFull(st, back); err != nil {
		return fmt.Errorf("echo read: %v", err)
	}
	if err := <-werr; err != nil {
		return fmt.Errorf("echo write: %v", err)
	}
	st.Close() // FIN: the other side's copy ends and it closes too
	if string(back) != string(data) {
		return fmt.Errorf("echo: %d bytes back differ", len(back))
	}
	return nil
}

// readReply reads one line that arrives after this side's FIN.
func readReply(st *yamux.Stream) (string, error) {
	var got []byte
	buf := make([]byte, 256)
	deadline := time.Now().Add(20 * time.Second)
	for time.Now().Before(deadline) {
		n, err := st.Read(buf)
		got = append(got, buf[:n]...)
		if i := strings.IndexByte(string(got), '\n'); i >= 0 {
			return string(got[:i+1]), nil
		}
		if err == io.EOF {
			time.Sleep(time.Millisecond)
			continue
		}
		if err != nil {
			return string(got), err
		}
	}
	return string(got), errors.New("no reply")
}

func (c *client) sink(n int, seed byte) error {
	st, err := c.command("sink")
	if err != nil {
		return err
	}
	data := pattern(n, seed)
	if _, err := st.Write(data); err != nil {
		return fmt.Errorf("sink write: %v", err)
	}
	st.Close() // FIN: the other side sees end of stream and answers
	reply, err := readReply(st)
	if err != nil {
		return fmt.Errorf("sink read: %v", err)
	}
	h := fnv.New64a()
	h.Write(data)
	want := fmt.Sprintf("%d %016x\n", n, h.Sum64())
	if reply != want {
		return fmt.Errorf("sink: reply %q, want %q", reply, want)
	}
	return nil
}

func (c *client) source(n int, seed byte) error {
	st, err := c.command(fmt.Sprintf("source %d %d", n, seed))
	if err != nil {
		return err
	}
	got, err := ioutil.ReadAll(st) // ends with the other side's FIN
	st.Close()
	if err != nil {
		return fmt.Errorf("source read: %v", err)
	}
	if string(got) != string(pattern(n, seed)) {
		return fmt.Errorf("source: %d bytes, want %d pattern bytes", len(got), n)
	}
	return nil
}

func scenarioStreams(addr string) error {
	c, err := dialSession(addr, config())
	if err != nil {
		return err
	}
	defer c.sess.Close()
	var wg sync.WaitGroup
	errs := make(chan error, 64)
	for i := 0; i < 48; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			var err error
			switch i % 3 {
			case 0:
				err = c.echo(2<<20, byte(i))
			case 1:
				err = c.sink(4<<20, byte(i))
			case 2:
				err = c.source(4<<20, byte(i))
			}
			if err != nil {
				errs <- fmt.Errorf("stream %d: %v", i, err)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		return err
	}
	// Streams whose end this side saw first leave the session when the other side's FIN comes,
	// which may be just after this side's last read: give the FINs a bounded time to arrive.
	deadline := time.Now().Add(5 * time.Second)
	for c.sess.NumStreams() != 0 && time.Now().Before(deadline) {
		time.Sleep(5 * time.Millisecond)
	}
	if n := c.sess.NumStreams(); n != 0 {
		return fmt.Errorf("%d streams left open", n)
	}
	return nil
}

// The other side does not accept and has a backlog of 2: of 6 streams, 4 are reset.
func scenarioReset(addr string) error {
	c, err := dialSession(addr, config())
	if err != nil {
		return err
	}
	defer c.sess.Close()
	var resets, timeouts int
	var mu sync.Mutex
	var wg sync.WaitGroup
	for i := 0; i < 6; i++ {
		st, err := c.sess.OpenStream()
		if err != nil {
			return err
		}
		wg.Add(1)
		go func() {
			defer wg.Done()
			st.SetReadDeadline(time.Now().Add(time.Second))
			_, err := st.Read(make([]byte, 1))
			mu.Lock()
			defer mu.Unlock()
			switch err {
			case yamux.ErrConnectionReset:
				resets++
			case yamux.ErrTimeout:
				timeouts++
			}
		}()
	}
	wg.Wait()
	if resets != 4 || timeouts != 2 {
		return fmt.Errorf("%d resets and %d waiting, want 4 and 2", resets, timeouts)
	}
	return nil
}

func scenarioGoAway(addr string) error {
	c, err := dialSession(addr, config())
	if err != nil {
		return err
	}
	defer c.sess.Close()
	st, err := c.command("goaway")
	if err != nil {
		return err
	}
	line, err := bufio.NewReader(st).ReadString('\n')
	if err != nil || line != "ok\n" {
		return fmt.Errorf("goaway reply %q: %v", line, err)
	}
	if _, err := c.sess.OpenStream(); err != yamux.ErrRemoteGoAway {
		return fmt.Errorf("open after go away: %v, want %v", err, yamux.ErrRemoteGoAway)
	}
	return nil
}

func scenarioKeepAlive(addr string) error {
	cfg := config()
	cfg.KeepAliveInterval = 10 * time.Millisecond
	cfg.ConnectionWriteTimeout = 500 * time.Millisecond
	c, err := dialSession(addr, cfg)
	if err != nil {
		return err
	}
	defer c.sess.Close()
	time.Sleep(300 * time.Millisecond)
	if c.sess.IsClosed() {
		return errors.New("session closed: keep-alive pings not answered")
	}
	if _, err := c.sess.Ping(); err != nil {
		return fmt.Errorf("ping: %v", err)
	}
	// The other side pings this one.
	st, err := c.command("ping")
	if err != nil {
		return err
	}
	line, err := bufio.NewReader(st).ReadString('\n')
	if err != nil || line != "ok\n" {
		return fmt.Errorf("ping reply %q: %v", line, err)
	}
	return c.echo(1000, 1)
}

// The other side reads a little and closes; this writer must be reset, not left waiting.
func scenarioCloseAfter(addr string) error {
	c, err := dialSession(addr, config())
	if err != nil {
		return err
	}
	defer c.sess.Close()
	st, err := c.command("closeafter 1000")
	if err != nil {
		return err
	}
	done := make(chan error, 1)
	go func() {
		_, err := st.Write(pattern(8<<20, 3))
		done <- err
	}()
	select {
	case err := <-done:
		if err != yamux.ErrConnectionReset {
			return fmt.Errorf("write after the peer closed: %v, want %v", err, yamux.ErrConnectionReset)
		}
	case <-time.After(10 * time.Second):
		return errors.New("writer still blocked 10 s after the peer closed")
	}
	return nil
}

// The other side closes its session: streams here end.
func scenarioPeerClose(addr string) error {
	c, err := dialSession(addr, config())
	if err != nil {
		return err
	}
	defer c.sess.Close()
	if _, err := c.command("close"); err != nil {
		return err
	}
	select {
	case <-c.sess.CloseChan():
	case <-time.After(5 * time.Second):
		return errors.New("session still open 5 s after the peer closed")
	}
	return nil
}

func dial(args []string) {
	if len(args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: yamuxpeer dial ADDR SCENARIO [NOACCEPT]")
		os.Exit(2)
	}
	addr, name := args[0], args[1]
	var err error
	switch name {
	case "streams":
		err = scenarioStreams(addr)
	case "reset":
		if len(args) < 3 {
			err = errors.New("reset needs the non-accepting address")
		} else {
			err = scenarioReset(args[2])
		}
	case "goaway":
		err = scenarioGoAway(addr)
	case "keepalive":
		err = scenarioKeepAlive(addr)
	case "closeafter":
		err = scenarioCloseAfter(addr)
	case "peerclose":
		err = scenarioPeerClose(addr)
	default:
		err = fmt.Errorf("unknown scenario %q", name)
	}
	if err != nil {
		fmt.Println("FAIL:", err)
		os.Exit(1)
	}
	fmt.Println("ok")
}

// ---- Benchmark: one stream, Go to Go, over loopback TCP ----

func bench(args []string) {
	n, _ := strconv.ParseInt(args[0], 10, 64)
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	got := make(chan int64, 1)
	go func() {
		conn, err := ln.Accept()
		if err != nil {
			return
		}
		sess, _ := yamux.Server(conn, config())
		st, err := sess.AcceptStream()
		if err != nil {
			return
		}
		m, _ := io.Copy(ioutil.Discard, st)
		got <- m
	}()
	c, err := dialSession(ln.Addr().String(), config())
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	st, _ := c.sess.OpenStream()
	buf := pattern(64*1024, 1)
	start := time.Now()
	for sent := int64(0); sent < n; sent += int64(len(buf)) {
		if _, err := st.Write(buf); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	}
	st.Close()
	m := <-got
	elapsed := time.Since(start)
	fmt.Printf("bytes %d ns %d\n", m, elapsed.Nanoseconds())
}

// ---- Benchmark: N streams writing at once for a while, Go to Go, over loopback TCP ----

func benchStreams(args []string) {
	streams, _ := strconv.Atoi(args[0])
	ms, _ := strconv.Atoi(args[1])
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	got := make([]int64, streams)
	var readers sync.WaitGroup
	readers.Add(streams)
	go func() {
		conn, err := ln.Accept()
		if err != nil {
			return
		}
		sess, _ := yamux.Server(conn, config())
		for i := 0; i < streams; i++ {
			st, err := sess.AcceptStream()
			if err != nil {
				return
			}
			// The first byte names the stream's slot.
			go func(st *yamux.Stream) {
				defer readers.Done()
				var id [1]byte
				if _, err := io.ReadFull(st, id[:]); err != nil {
					return
				}
				m, _ := io.Copy(ioutil.Discard, st)
				got[id[0]] = m + 1
			}(st)
		}
	}()
	c, err := dialSession(ln.Addr().String(), config())
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	var stop int32
	var writers sync.WaitGroup
	sts := make([]*yamux.Stream, streams)
	for i := range sts {
		sts[i], _ = c.sess.OpenStream()
	}
	start := time.Now()
	for i, st := range sts {
		writers.Add(1)
		go func(i int, st *yamux.Stream) {
			defer writers.Done()
			buf := pattern(64*1024, 1)
			buf[0] = byte(i)
			for atomic.LoadInt32(&stop) == 0 {
				if _, err := st.Write(buf); err != nil {
					return
				}
				buf[0] = 1
			}
			st.Close()
		}(i, st)
	}
	time.Sleep(time.Duration(ms) * time.Millisecond)
	atomic.StoreInt32(&stop, 1)
	writers.Wait()
	readers.Wait()
	elapsed := time.Since(start)
	var total, mn, mx int64
	mn = -1
	for _, g := range got {
		total += g
		if mn < 0 || g < mn {
			mn = g
		}
		if g > mx {
			mx = g
		}
	}
	fmt.Printf("bytes %d ns %d min %d max %d\n", total, elapsed.Nanoseconds(), mn, mx)
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: yamuxpeer serve | dial ADDR SCENARIO [NOACCEPT] | bench BYTES | benchstreams N MS")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "serve":
		serve()
	case "dial":
		dial(os.Args[2:])
	case "bench":
		bench(os.Args[2:])
	case "benchstreams":
		benchStreams(os.Args[2:])
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
}
