module backoffice/bench/go_baseline

go 1.22
