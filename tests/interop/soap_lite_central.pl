#!/usr/bin/perl
# A central service written with a stock SOAP::Lite (Debian's libsoap-lite-perl) and
# DIME::Tools (libdime-tools-perl), as an integrator would write one for the agent, with the
# settings docs/interop.md explains. It takes all eighteen operations and checks each upload's
# attachments against its path elements.
#
#   soap_lite_central.pl PORT      prints "ready URL" once it listens
use strict;
use warnings;
use DIME::Parser;
use SOAP::Transport::HTTP;

# The operations, each a method named after the request's wrapper element.
package Central;
use parent -norequire, 'SOAP::Server::Parameters';

our @attachments;  # DIME payloads of the request being handled, after the envelope
my $session = 100000000;

my %paths = (  # the path elements whose non-empty values name the attached files, in order
    syncWriteVehicleInfo  => [map { "strPicLocalPath$_" } 1 .. 7],
    NSyncWriteVehicleInfo => [map { "strPicLocalPath$_" } 1 .. 7],
    writeMobileEPVInfo    => [(map { "strPicLocalPath$_" } 1 .. 6), 'strVideoLocalPath1'],
);

for my $method (qw(login logout querySyncTime queryLimitSpeed queryViolateSpeed writeDeviceStatus
                   NWriteDeviceStatus writeEnvStatus writeVehicleInfo NWriteVehicleInfo
                   writeEPVBaseInfo writeVioInfo WriteMoveEPVInfo syncWriteVehicleInfo
                   NSyncWriteVehicleInfo writeMobileEPVInfo writeFlux writeAlarmInfo)) {
    no strict 'refs';
    *{"Central::$method"} = sub {
        my $som = $_[-1];
        my %value = map { $_->name => $_->value } $som->dataof("//$method/*");
        my $reply = $method eq 'login' ? '0000^' . ++$session : '0000^OK';
        if (my $elements = $paths{$method}) {
            my @named = grep { defined $value{$_} && length $value{$_} } @$elements;
            if (@named != @attachments) {
                $reply = "9999^$method: " . scalar(@named) . ' paths but ' . scalar(@attachments) . ' attachments';
            } else {
                for my $i (0 .. $#named) {
                    my $want = $named[$i] =~ /Video/ ? qr{^video/} : qr{^image/jpeg$};
                    my $type = $attachments[$i]->type;
                    $reply = "9999^$method: attachment " . ($i + 1) . " is $type" unless $type =~ $want;
                }
            }
        }
        return SOAP::Data->name('return' => $reply)->type('string');
    };
}

package main;

# 1. The agent's envelope names the SOAP encoding without the final slash.
push @SOAP::Constants::SUPPORTED_ENCODING_STYLES, 'http://schemas.xmlsoap.org/soap/encoding';

my $daemon = SOAP::Transport::HTTP::Daemon->new(LocalAddr => '127.0.0.1', LocalPort => $ARGV[0] || 0,
                                                ReuseAddr => 1)
    ->dispatch_to('Central')
    # 2. Its SOAPAction is "uri:method", not "URI#method": accept any action.
    ->on_action(sub { return })
    # 3. Its wrapper element is in no namespace, which SOAP::Lite maps to the class "main".
    ->dispatch_with({ '' => 'Central' });

print 'ready ', $daemon->url, "\n";
$| = 1;

# 4. SOAP::Lite takes a DIME body for XML: take the envelope out with DIME::Tools first.
while (my $connection = $daemon->accept) {
    while (my $request = $connection->get_request) {
        @Central::attachments = ();
        if (($request->content_type || '') eq 'application/dime') {
            my $message = eval { DIME::Parser->new->parse_data(\$request->content) };
            my ($envelope, @files) = $message ? $message->payloads : ();
            if ($envelope) {
                $request->content(${$envelope->print_content_data});
                $request->content_type('text/xml; charset=utf-8');
                @Central::attachments = @files;
            }
        }
        $daemon->request($request);
        $daemon->SOAP::Transport::HTTP::Server::handle;
        $connection->send_response($daemon->response);
    }
    $connection->close;
}
