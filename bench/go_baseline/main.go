// Peer baseline for the HTTP benchmark: the standard library doing the same work as the gated
// JSON route (cookie looked up in a locked map, the same JSON reply) and the gzip'd script.
package main

import (
	"flag"
	"log"
	"net/http"
	"os"
	"strings"
	"sync"
)

func main() {
	addr := flag.String("addr", "127.0.0.1:18082", "listen address")
	jsonFile := flag.String("json", "", "file holding the JSON reply")
	jsFile := flag.String("js", "", "file holding the gzip'd script")
	session := flag.String("session", "", "the one logged-in session id")
	flag.Parse()

	reply, err := os.ReadFile(*jsonFile)
	if err != nil {
		log.Fatal(err)
	}
	script, err := os.ReadFile(*jsFile)
	if err != nil {
		log.Fatal(err)
	}
	var mu sync.RWMutex
	sessions := map[string]map[string]any{*session: {"user": map[string]any{"name": "bench"}}}

	http.HandleFunc("/front/bench", func(w http.ResponseWriter, r *http.Request) {
		c, err := r.Cookie("SESSIONID")
		if err != nil {
			http.Redirect(w, r, "/", http.StatusFound)
			return
		}
		mu.RLock()
		s, ok := sessions[c.Value]
		mu.RUnlock()
		if !ok || s["user"] == nil {
			http.Redirect(w, r, "/", http.StatusFound)
			return
		}
		w.Header().Set("Server", "corekit")
		w.Header().Set("Content-Type", "application/json")
		w.Write(reply)
	})
	http.HandleFunc("/js/bench.js", func(w http.ResponseWriter, r *http.Request) {
		if !strings.Contains(r.Header.Get("Accept-Encoding"), "gzip") {
			http.Error(w, "gzip only in this baseline", http.StatusNotAcceptable)
			return
		}
		w.Header().Set("Content-Type", "text/javascript; charset=utf-8")
		w.Header().Set("Content-Encoding", "gzip")
		w.Write(script)
	})
	log.Fatal(http.ListenAndServe(*addr, nil))
}
