#pragma once
// Everything of the message markdown dialect: model, parser, writer, plain text and mentions.

#include "common/markdown/model.hpp"
#include "common/markdown/outgoing.hpp"
#include "common/markdown/parser.hpp"
#include "common/markdown/plain.hpp"
#include "common/markdown/writer.hpp"
