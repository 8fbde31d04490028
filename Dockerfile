# irc-notify as a container image for CI plug-in steps:
#   docker build -t irc-notify .
#   docker run --rm -e PLUGIN_IRC_SERVER=irc.example.org:6697 -e PLUGIN_IRC_CHANNEL='#builds' \
#     -e PLUGIN_IRC_NICK=ci-bot -e PLUGIN_IRC_MSG='build 42 passed' irc-notify
#
# The build stage runs the dependency script and the -Werror build that CI
# runs (scripts/install-deps.sh, then the configure and build of
# scripts/test.sh), so those steps are exercised by CI even where no
# container engine runs. --build-arg RUN_TESTS=1 also runs the unit tests.

FROM debian:12 AS build
ARG RUN_TESTS=0
WORKDIR /src
COPY . .
RUN scripts/install-deps.sh \
 && cmake -S . -B build -G Ninja -DIRC_WERROR=ON \
 && cmake --build build -j "$(nproc)" \
 && if [ "$RUN_TESTS" = 1 ]; then ctest --test-dir build -L unit --output-on-failure; fi \
 && cmake --install build --prefix /opt/irc \
 && /opt/irc/bin/irc-notify --version \
 && if ldd /opt/irc/bin/irc-notify >/dev/null 2>&1; then echo "irc-notify is not statically linked" >&2; exit 1; fi

# Runtime: the program (statically linked: OpenSSL is inside) and the CA
# certificates it verifies servers against; no compiler, no shell tooling.
FROM debian:12-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates \
 && rm -rf /var/lib/apt/lists/*
COPY --from=build /opt/irc/bin/irc-notify /usr/local/bin/irc-notify
USER nobody
ENTRYPOINT ["/usr/local/bin/irc-notify"]
