-- ERP database of the NF-e status screen and its application server.
--
-- One portable script for SQLite, PostgreSQL and Firebird: VARCHAR and DATE
-- only, every statement ends with ";" at the end of a line, comments start
-- with "--". Codes and keys are text everywhere: leading zeros matter and
-- an access key may carry letters.
--
-- Identifiers (tables, columns, indexes, constraints) stay within 31
-- characters, Firebird's limit.

-- ---------------------------------------------------------------------------
-- Registry tables, read by the screen
-- ---------------------------------------------------------------------------

CREATE TABLE EMPRESA (
    CDEMPRESA       VARCHAR(2)  NOT NULL,
    NMRAZSOCEMPR    VARCHAR(80) NOT NULL,
    CONSTRAINT PK_EMPRESA PRIMARY KEY (CDEMPRESA)
);

CREATE TABLE ESTADO (
    CDPAIS          VARCHAR(3)  NOT NULL,
    SGESTADO        VARCHAR(2)  NOT NULL,
    NMESTADO        VARCHAR(40) NOT NULL,
    CDESTADOIBGE    VARCHAR(2)  NOT NULL,
    CONSTRAINT PK_ESTADO PRIMARY KEY (CDPAIS, SGESTADO)
);

-- A company's state registration. Each one belongs to one establishment
-- (NRCNPJ, the CNPJ that its access keys carry) and is set up for one NF-e
-- environment: '1' production, '2' homologation.
CREATE TABLE INSCRESTAD (
    CDEMPRESA       VARCHAR(2)  NOT NULL,
    CDINSCESTA      VARCHAR(16) NOT NULL,
    NMREPRINSEST    VARCHAR(40),
    NRSERIECERTIFIC VARCHAR(50),
    IDTPAMBIENTENFE VARCHAR(1),
    SGESTADO        VARCHAR(2)  NOT NULL,
    CDPAIS          VARCHAR(3)  NOT NULL,
    NRCNPJ          VARCHAR(14),
    CONSTRAINT PK_INSCRESTAD PRIMARY KEY (CDEMPRESA, CDINSCESTA),
    CONSTRAINT FK_INSCRESTAD_EMPRESA FOREIGN KEY (CDEMPRESA) REFERENCES EMPRESA (CDEMPRESA),
    CONSTRAINT FK_INSCRESTAD_ESTADO FOREIGN KEY (CDPAIS, SGESTADO) REFERENCES ESTADO (CDPAIS, SGESTADO)
);

-- Output document series per pair of registrations. CDSERIENFE is the
-- series the access key carries, CDSERIENFESCAN the one used in SCAN
-- contingency.
CREATE TABLE SERIENF (
    CDEMPRESA       VARCHAR(2)  NOT NULL,
    CDINSCESTA      VARCHAR(16) NOT NULL,
    CDINSCMUNI      VARCHAR(16) NOT NULL,
    CDSERIE         VARCHAR(5)  NOT NULL,
    DSSERIE         VARCHAR(40),
    CDEXPSERIENF    VARCHAR(10),
    CDSERIENFE      VARCHAR(5),
    CDSERIENFESCAN  VARCHAR(5),
    CONSTRAINT PK_SERIENF PRIMARY KEY (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE),
    CONSTRAINT FK_SERIENF_INSCRESTAD FOREIGN KEY (CDEMPRESA, CDINSCESTA) REFERENCES INSCRESTAD (CDEMPRESA, CDINSCESTA)
);

-- A branch with its own company and registrations; CDSERIE is the branch's
-- default output series.
CREATE TABLE FILIAL (
    CDFILIAL        VARCHAR(4)  NOT NULL,
    NMFILIAL        VARCHAR(30) NOT NULL,
    CDEMPRESA       VARCHAR(2)  NOT NULL,
    CDINSCESTA      VARCHAR(16),
    CDINSCMUNI      VARCHAR(16),
    CDSERIE         VARCHAR(5),
    CONSTRAINT PK_FILIAL PRIMARY KEY (CDFILIAL),
    CONSTRAINT FK_FILIAL_EMPRESA FOREIGN KEY (CDEMPRESA) REFERENCES EMPRESA (CDEMPRESA),
    CONSTRAINT FK_FILIAL_INSCRESTAD FOREIGN KEY (CDEMPRESA, CDINSCESTA) REFERENCES INSCRESTAD (CDEMPRESA, CDINSCESTA)
);

CREATE INDEX IX_FILIAL_EMPRESA ON FILIAL (CDEMPRESA, CDFILIAL);

-- Further companies that operate in a branch, each with the registrations
-- it uses there.
CREATE TABLE EMPRCNTRFIL (
    CDEMPRESA       VARCHAR(2)  NOT NULL,
    CDFILIAL        VARCHAR(4)  NOT NULL,
    CDINSCESTA      VARCHAR(16) NOT NULL,
    CDINSCMUNI      VARCHAR(16),
    CDSERIE         VARCHAR(5),
    CONSTRAINT PK_EMPRCNTRFIL PRIMARY KEY (CDEMPRESA, CDFILIAL, CDINSCESTA),
    CONSTRAINT FK_EMPRCNTRFIL_EMPRESA FOREIGN KEY (CDEMPRESA) REFERENCES EMPRESA (CDEMPRESA),
    CONSTRAINT FK_EMPRCNTRFIL_FILIAL FOREIGN KEY (CDFILIAL) REFERENCES FILIAL (CDFILIAL),
    CONSTRAINT FK_EMPRCNTRFIL_INSCRESTAD FOREIGN KEY (CDEMPRESA, CDINSCESTA) REFERENCES INSCRESTAD (CDEMPRESA, CDINSCESTA)
);

-- ---------------------------------------------------------------------------
-- Invoices and transmission batches, kept by the application server
-- ---------------------------------------------------------------------------

-- A transmission batch: 'A' open (sent, waiting for the authority's
-- answer), 'C' concluded.
CREATE TABLE LOTENFE (
    NRLOTENFE       VARCHAR(15) NOT NULL,
    CDFILIAL        VARCHAR(4)  NOT NULL,
    IDSITUACAO      VARCHAR(1)  NOT NULL,
    DTCONCLUSAO     DATE,
    CONSTRAINT PK_LOTENFE PRIMARY KEY (NRLOTENFE),
    CONSTRAINT FK_LOTENFE_FILIAL FOREIGN KEY (CDFILIAL) REFERENCES FILIAL (CDFILIAL)
);

CREATE INDEX IX_LOTENFE_FILIAL ON LOTENFE (CDFILIAL, IDSITUACAO);

-- An output invoice. IDSTATUSNFE is its NF-e status: 'A' accepted,
-- 'C' cancelled, 'D' denied, 'R' rejected, 'T' transmitted, 'P' pending.
-- IDSTATUS is the invoice's own status; only 'P' ones are reconciled with
-- the authority. CDOPERULTATU and DTHRULTATU record who last changed the
-- NF-e status from the status screen, and when (yyyy-MM-ddThh:mm:ss).
CREATE TABLE NOTAFISCAL (
    CDFILIAL        VARCHAR(4)  NOT NULL,
    NRLANCTONF      VARCHAR(10) NOT NULL,
    NRNOTAFISCALELE VARCHAR(9)  NOT NULL,
    NRACESSONFE     VARCHAR(50),
    IDTIPOEMISNFE   VARCHAR(1),
    IDSTATUSNFE     VARCHAR(1),
    IDSTATUS        VARCHAR(1),
    CDEMPRESA       VARCHAR(2)  NOT NULL,
    CDINSCESTA      VARCHAR(16) NOT NULL,
    CDINSCMUNI      VARCHAR(16) NOT NULL,
    CDSERIE         VARCHAR(5)  NOT NULL,
    DTEMISSAO       DATE        NOT NULL,
    NRLOTENFE       VARCHAR(15),
    CDOPERULTATU    VARCHAR(20),
    DTHRULTATU      VARCHAR(19),
    CONSTRAINT PK_NOTAFISCAL PRIMARY KEY (CDFILIAL, NRLANCTONF),
    CONSTRAINT FK_NOTAFISCAL_FILIAL FOREIGN KEY (CDFILIAL) REFERENCES FILIAL (CDFILIAL),
    CONSTRAINT FK_NOTAFISCAL_SERIENF FOREIGN KEY (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE) REFERENCES SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE),
    CONSTRAINT FK_NOTAFISCAL_LOTENFE FOREIGN KEY (NRLOTENFE) REFERENCES LOTENFE (NRLOTENFE)
);

-- The invoice listing: company, registrations, series and number.
CREATE INDEX IX_NOTAFISCAL_NUMERO ON NOTAFISCAL (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, NRNOTAFISCALELE);
-- The invoice listing by period.
CREATE INDEX IX_NOTAFISCAL_EMISSAO ON NOTAFISCAL (DTEMISSAO);
-- The listing of a period: one series' invoices of those days only, not
-- every invoice the series ever had.
CREATE INDEX IX_NOTAFISCAL_PERIODO ON NOTAFISCAL (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DTEMISSAO);
-- The invoices of a batch.
CREATE INDEX IX_NOTAFISCAL_LOTE ON NOTAFISCAL (NRLOTENFE);
-- The invoice a status query names by its key.
CREATE INDEX IX_NOTAFISCAL_CHAVE ON NOTAFISCAL (NRACESSONFE, CDEMPRESA, CDINSCESTA);

-- ---------------------------------------------------------------------------
-- The simulated tax authority (SEFAZ): what it holds per access key
-- ---------------------------------------------------------------------------

-- The authorization or denial protocol of an NF-e in one environment.
-- CDSTATUS is the protocol's code: 100 authorised, 110, 301 or 302 denied.
-- A key without a row here is not held by the authority (code 217).
CREATE TABLE SEFAZ_NFE (
    NRACESSONFE     VARCHAR(50)  NOT NULL,
    CDAMBIENTE      VARCHAR(1)   NOT NULL,
    CDPROTOCOLO     VARCHAR(17),
    DTHRPROTOCOLO   VARCHAR(19),
    CDSTATUS        VARCHAR(4)   NOT NULL,
    DSSTATUS        VARCHAR(255),
    CONSTRAINT PK_SEFAZ_NFE PRIMARY KEY (NRACESSONFE)
);

-- Events registered for an NF-e: '110110' correction letter (CC-e, sequence
-- 1 to 20), '110111' cancellation. CDSTATUS is the event's own result:
-- 135 registered, 155 cancellation registered after the deadline.
CREATE TABLE SEFAZ_EVENTO (
    NRACESSONFE     VARCHAR(50)   NOT NULL,
    TPEVENTO        VARCHAR(6)    NOT NULL,
    NRSEQUENCIA     VARCHAR(2)    NOT NULL,
    CDAMBIENTE      VARCHAR(1)    NOT NULL,
    CDPROTOCOLO     VARCHAR(17),
    DTHRPROTOCOLO   VARCHAR(19),
    DSCORRECAO      VARCHAR(1000),
    DSCONDUSO       VARCHAR(1000),
    DSMOTCANCELA    VARCHAR(255),
    CDSTATUS        VARCHAR(4)    NOT NULL,
    DSSTATUS        VARCHAR(255),
    CONSTRAINT PK_SEFAZ_EVENTO PRIMARY KEY (NRACESSONFE, TPEVENTO, NRSEQUENCIA),
    CONSTRAINT FK_SEFAZ_EVENTO_NFE FOREIGN KEY (NRACESSONFE) REFERENCES SEFAZ_NFE (NRACESSONFE)
);

-- ---------------------------------------------------------------------------
-- Application server security: the operators it accepts and the audit of
-- every status change made through it
-- ---------------------------------------------------------------------------

-- An operator of the application server. The password is kept only as a
-- salted slow hash: DSALGORITMO 'PBKDF2-SHA256', DSSALT and DSHASH in
-- hexadecimal, NRITERACOES the iteration count (the one INTEGER column:
-- a count, not a code). IDATIVO 'S' active, 'N' refused at login.
-- DTHRCADASTRO: when kvoperator registered the operator (UTC), empty for
-- one a script loaded. Written by kvoperator.
CREATE TABLE OPERADOR (
    CDOPERADOR      VARCHAR(20)  NOT NULL,
    NMOPERADOR      VARCHAR(60),
    DSALGORITMO     VARCHAR(20)  NOT NULL,
    DSSALT          VARCHAR(64)  NOT NULL,
    DSHASH          VARCHAR(128) NOT NULL,
    NRITERACOES     INTEGER      NOT NULL,
    IDATIVO         VARCHAR(1)   NOT NULL,
    DTHRCADASTRO    VARCHAR(19),
    CONSTRAINT PK_OPERADOR PRIMARY KEY (CDOPERADOR)
);

-- One row per NF-e status update (NMMETODO 'GetAtual_Situ'), per batch
-- reconciliation (NMMETODO 'AtualizaLoteNFe') and per row of a period
-- reconciliation applied (NMMETODO 'AplicaConciliacao'), written in the transaction
-- of the change: who (the authenticated operator, connected from the
-- address DSORIGEM), when (yyyy-MM-ddThh:mm:ss), which invoice, its NF-e
-- status before and after,
-- and whether the call concluded the invoice's batch (IDLOTECONCLUIDO
-- 'S' or 'N'). NRAUDITORIA is a UUID. No foreign keys: the audit outlives
-- what it records.
CREATE TABLE AUDITSITUNFE (
    NRAUDITORIA      VARCHAR(36) NOT NULL,
    DTHRAUDITORIA    VARCHAR(19) NOT NULL,
    CDOPERADOR       VARCHAR(20) NOT NULL,
    DSORIGEM         VARCHAR(45),
    NMMETODO         VARCHAR(20) NOT NULL,
    CDFILIAL         VARCHAR(4)  NOT NULL,
    NRLANCTONF       VARCHAR(10) NOT NULL,
    IDSTATUSANTERIOR VARCHAR(1),
    IDSTATUSNOVO     VARCHAR(1),
    NRLOTENFE        VARCHAR(15),
    IDLOTECONCLUIDO  VARCHAR(1)  NOT NULL,
    CONSTRAINT PK_AUDITSITUNFE PRIMARY KEY (NRAUDITORIA)
);

-- The audit of one invoice.
CREATE INDEX IX_AUDITSITUNFE_NOTA ON AUDITSITUNFE (CDFILIAL, NRLANCTONF);

-- The guard of the authority's web service against "consumo indevido"
-- (656), shared by every server on this database. Times are UTC,
-- yyyy-MM-ddThh:mm:ss. Each status query sent to the authority: the key,
-- its environment, when, for which operator ('' the server itself). Rows
-- older than an hour are deleted.
CREATE TABLE CONSNFE_ENVIO (
    NRACESSONFE     VARCHAR(44) NOT NULL,
    CDAMBIENTE      VARCHAR(1)  NOT NULL,
    DTHRENVIO       VARCHAR(19) NOT NULL,
    CDOPERADOR      VARCHAR(20) DEFAULT '' NOT NULL
);

-- A key's queries of the last hour; the deletion of older ones.
CREATE INDEX IX_CONSNFE_ENVIO_CHAVE ON CONSNFE_ENVIO (NRACESSONFE, CDAMBIENTE, DTHRENVIO);
CREATE INDEX IX_CONSNFE_ENVIO_DTHR ON CONSNFE_ENVIO (DTHRENVIO);

-- The last answer the authority gave on a key it holds: CDSTATUS its
-- current status (cStat), DTHRRESPOSTA when it came, DSRESPOSTA its
-- packets as JSON, cut in parts NRPARTE '001', '002', ... in order.
CREATE TABLE CONSNFE_RESPOSTA (
    NRACESSONFE     VARCHAR(44)   NOT NULL,
    CDAMBIENTE      VARCHAR(1)    NOT NULL,
    NRPARTE         VARCHAR(3)    NOT NULL,
    CDSTATUS        VARCHAR(3)    NOT NULL,
    DTHRRESPOSTA    VARCHAR(19)   NOT NULL,
    DSRESPOSTA      VARCHAR(4000) NOT NULL,
    CONSTRAINT PK_CONSNFE_RESPOSTA PRIMARY KEY (NRACESSONFE, CDAMBIENTE, NRPARTE)
);

-- An issuer (NRCNPJ, the CNPJ its keys carry) the authority answered 656
-- for: none of its keys is sent before DTHRFIM. DSMOTIVO is the answer.
CREATE TABLE CONSNFE_BLOQUEIO (
    NRCNPJ          VARCHAR(14)  NOT NULL,
    CDAMBIENTE      VARCHAR(1)   NOT NULL,
    DTHRFIM         VARCHAR(19)  NOT NULL,
    DSMOTIVO        VARCHAR(255),
    CONSTRAINT PK_CONSNFE_BLOQUEIO PRIMARY KEY (NRCNPJ, CDAMBIENTE)
);

-- The outcome of each write call that carried an identity (the request's
-- kvWriteId) and changed something, written in the transaction of the
-- change: the same call asked again by the same operator (its reply was
-- lost) gets DSRESULTADO, the result object it was sent as JSON, instead
-- of changing anything twice. NMMETODO is the call's method, DSDIGESTO the
-- SHA-256 (hex) of its method and arguments: the identity with any other
-- call is refused. DTHRESCRITA (UTC, yyyy-MM-ddThh:mm:ss) is when it ran:
-- rows older than a day are deleted.
CREATE TABLE REGESCRITA (
    NRESCRITA       VARCHAR(64)   NOT NULL,
    CDOPERADOR      VARCHAR(20)   NOT NULL,
    NMMETODO        VARCHAR(20)   NOT NULL,
    DSDIGESTO       VARCHAR(64)   NOT NULL,
    DSRESULTADO     VARCHAR(4000) NOT NULL,
    DTHRESCRITA     VARCHAR(19)   NOT NULL,
    CONSTRAINT PK_REGESCRITA PRIMARY KEY (NRESCRITA, CDOPERADOR)
);

-- The deletion of old outcomes.
CREATE INDEX IX_REGESCRITA_DTHR ON REGESCRITA (DTHRESCRITA);
-- An operator's outcomes of the last minute, against his bound.
CREATE INDEX IX_REGESCRITA_OPER ON REGESCRITA (CDOPERADOR, DTHRESCRITA);

-- ---------------------------------------------------------------------------
-- Period reconciliation: runs that ask the authority about every invoice of
-- a filter, kept by the application server so that they outlive the window
-- that started them and the server itself. Times are UTC,
-- yyyy-MM-ddThh:mm:ss.
-- ---------------------------------------------------------------------------

-- A run: its filter (CDSERIE '' every series; DSSITUACOES the stored
-- statuses checked, one letter each, in alphabetical order), the issuer it
-- asks about (NRCNPJ and CDAMBIENTE of the registration), who started it and
-- when, and IDSITUACAO 'E' going, 'C' cancelled (by CDOPERCANCELA), 'F'
-- finished at DTHRFIM. NRCONCILIACAO is a UUID. DSFILTROATIVO is the filter
-- as one text while the run goes, NULL after: unique, so that of two starts
-- of one filter at once on any servers the second joins the first.
CREATE TABLE CONCNFE (
    NRCONCILIACAO   VARCHAR(36) NOT NULL,
    CDOPERADOR      VARCHAR(20) NOT NULL,
    CDFILIAL        VARCHAR(4)  NOT NULL,
    CDEMPRESA       VARCHAR(2)  NOT NULL,
    CDINSCESTA      VARCHAR(16) NOT NULL,
    CDINSCMUNI      VARCHAR(16) NOT NULL,
    CDSERIE         VARCHAR(5)  NOT NULL,
    DTINICIAL       DATE        NOT NULL,
    DTFINAL         DATE        NOT NULL,
    DSSITUACOES     VARCHAR(6)  NOT NULL,
    NRCNPJ          VARCHAR(14) NOT NULL,
    CDAMBIENTE      VARCHAR(1)  NOT NULL,
    IDSITUACAO      VARCHAR(1)  NOT NULL,
    DTHRINICIO      VARCHAR(19) NOT NULL,
    DTHRFIM         VARCHAR(19),
    CDOPERCANCELA   VARCHAR(20),
    DSFILTROATIVO   VARCHAR(100),
    CONSTRAINT PK_CONCNFE PRIMARY KEY (NRCONCILIACAO),
    CONSTRAINT UQ_CONCNFE_FILTRO UNIQUE (DSFILTROATIVO)
);

-- The runs going.
CREATE INDEX IX_CONCNFE_SITUACAO ON CONCNFE (IDSITUACAO, CDEMPRESA, CDINSCESTA);

-- One invoice of a run, numbered NRSEQ from 1 in the order of the invoice
-- listing (the one INTEGER besides OPERADOR's: a position, compared and
-- counted, never shown padded). IDSTATUSNFE is the stored status when the
-- run started. IDETAPA 'A' to ask, 'C' being asked by the server DSSERVIDOR
-- since DTHRETAPA, 'R' answered at DTHRRESPOSTA, 'S' no access key (never
-- asked). IDTIPO once answered: 'I' no difference, 'A' a change offered,
-- 'N' not held by the authority (217), 'D' a difference with no change
-- offered, 'S' no key, 'E' the query failed; the authority's letter, code
-- and protocol, and DSALTERACAO what the row says. IDAPLICADA 'S' once its
-- change was applied, by CDOPERAPLICA at DTHRAPLICA.
CREATE TABLE CONCNFE_ITEM (
    NRCONCILIACAO   VARCHAR(36)  NOT NULL,
    NRSEQ           INTEGER      NOT NULL,
    CDFILIAL        VARCHAR(4)   NOT NULL,
    NRLANCTONF      VARCHAR(10)  NOT NULL,
    NRNOTAFISCALELE VARCHAR(9)   NOT NULL,
    CDSERIE         VARCHAR(5)   NOT NULL,
    DTEMISSAO       DATE         NOT NULL,
    NRACESSONFE     VARCHAR(50),
    IDSTATUSNFE     VARCHAR(1),
    IDETAPA         VARCHAR(1)   NOT NULL,
    DSSERVIDOR      VARCHAR(64),
    DTHRETAPA       VARCHAR(19),
    IDTIPO          VARCHAR(1),
    IDSTATUSSEFAZ   VARCHAR(1),
    CDSTATUSSEFAZ   VARCHAR(3),
    CDPROTOCOLO     VARCHAR(17),
    DSALTERACAO     VARCHAR(255),
    DTHRRESPOSTA    VARCHAR(19),
    IDAPLICADA      VARCHAR(1)   NOT NULL,
    CDOPERAPLICA    VARCHAR(20),
    DTHRAPLICA      VARCHAR(19),
    CONSTRAINT PK_CONCNFE_ITEM PRIMARY KEY (NRCONCILIACAO, NRSEQ)
);

-- The next invoices to ask, the rows of a kind, and a key's latest answer.
CREATE INDEX IX_CONCNFE_ITEM_ETAPA ON CONCNFE_ITEM (NRCONCILIACAO, IDETAPA, NRSEQ);
CREATE INDEX IX_CONCNFE_ITEM_TIPO ON CONCNFE_ITEM (NRCONCILIACAO, IDTIPO, NRSEQ);
CREATE INDEX IX_CONCNFE_ITEM_CHAVE ON CONCNFE_ITEM (NRACESSONFE, DTHRRESPOSTA);

-- An issuer whose queries the authority refused for consumo indevido (656):
-- the runs ask none of its keys before DTHRFIM; DSMOTIVO is the answer.
CREATE TABLE CONCNFE_PAUSA (
    NRCNPJ          VARCHAR(14)  NOT NULL,
    CDAMBIENTE      VARCHAR(1)   NOT NULL,
    DTHRFIM         VARCHAR(19)  NOT NULL,
    DSMOTIVO        VARCHAR(255),
    CONSTRAINT PK_CONCNFE_PAUSA PRIMARY KEY (NRCNPJ, CDAMBIENTE)
);
