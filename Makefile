# The two commands a newcomer needs (see README.md).
BUILD ?= build
export VDL_BUILD := $(abspath $(BUILD))

.PHONY: test build deps clean

test:
	@scripts/run-tests

build: deps
	@scripts/build

deps:
	@scripts/install-deps

clean:
	rm -rf $(BUILD)

# Benchmarks: ours beside a peer measured in the same run; they report and never fail.
.PHONY: bench
bench: deps
	@scripts/build
	@bench/run

# The launcher against a demo realm on this machine (docs/demo.md): the player
# tries it on the display, or it takes a self-driving tour without one.
.PHONY: demo demo-update
demo: deps
	@scripts/build
	@scripts/demo

demo-update: deps
	@scripts/build
	@scripts/demo --update

# What a realm hands out: build/dist/VendralLauncher-<version>/ and its .zip
# (the launcher, the Linux installer script and icons, the Lutris installer,
# README-players.txt).
.PHONY: dist reproduce
dist: deps
	@scripts/build dist
	@scripts/reproduce --sums
	@ls -1 $(VDL_BUILD)/dist/*.zip $(VDL_BUILD)/dist/*-setup.exe $(VDL_BUILD)/dist/SHA256SUMS

# Builds the launcher a second time in another folder and compares the two byte
# for byte; writes the result and the checksums to build/dist/SHA256SUMS.
reproduce: deps
	@scripts/build dist
	@scripts/reproduce
