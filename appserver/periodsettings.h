#pragma once

// How the period reconciliation asks the authority (docs/PROTOCOL.md,
// "Limites").
struct TPeriodSettings {
    int queriesPerMinute = 600; // one issuer's queries in any minute
    int inFlight = 4;           // one issuer's queries waiting for the authority at once
    int threads = 8;            // queries of every issuer at once: the runner's threads
    int freshSeconds = 300;     // an answer younger than this is not asked again (answer-max-age)
    int claimSeconds = 300;     // a query claimed longer ago by a server that died is taken back
    int maxInvoices = 200000;   // invoices of one run
    int maxPageRows = 1000;     // rows of one LinhasConciliacao reply
    int maxApplyRows = 1000;    // rows of one AplicaConciliacao call
    int defaultPauseMinutes = 60; // after a 656 whose text names no time (guard-block-minutes)
    int maxPauseMinutes = 24 * 60; // the longest pause a 656's text may ask for (guard-max-block-hours)
};
